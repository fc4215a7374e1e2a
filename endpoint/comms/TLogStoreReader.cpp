#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "TLogStore.h"
#include "TraceStatus.h"

bool StoreShuttingDown();

namespace {

constexpr uint64_t kReadPiece = 65536;
constexpr uint64_t kDecompressArea = 1 << 20;
constexpr uint8_t kFrameMagic[4] = {0x04, 0x22, 0x4D, 0x18};

uint32_t BigEndian32(const uint8_t* at) {
  return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

int32_t LittleEndian32(const uint8_t* at) {
  return static_cast<int32_t>(uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
                              (uint32_t{at[3]} << 24));
}

}  // namespace

TLogStoreReader::TLogStoreReader() = default;

TLogStoreReader::~TLogStoreReader() {
  if (decompressor_) LZ4F_freeDecompressionContext(decompressor_);
}

StatusCode TLogStoreReader::Begin(const std::string& path, const KeyInfo* key, bool strict) {
  path_ = path;
  strict_ = strict;
  StatusCode status = file_.OpenRead(path, O_RDONLY);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (!file_.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidFile);
  uint8_t header[StoreFormat::kHeaderSize];
  ssize_t got;
  while ((got = pread(file_.Descriptor(), header, sizeof header, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
  if (got != static_cast<ssize_t>(sizeof header) ||
      memcmp(header, StoreFormat::kMagic, sizeof StoreFormat::kMagic) != 0 ||
      (version_ = static_cast<uint32_t>(LittleEndian32(header + 4))) != StoreFormat::kVersion) {
    foreign_ = true;
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  }
  if (LZ4F_isError(LZ4F_createDecompressionContext(&decompressor_, LZ4F_VERSION))) {
    decompressor_ = nullptr;
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  if (key) {
    decryptor_ = std::make_unique<CryptoStream>();
    if ((status = decryptor_->InitDecrypt(*key)) != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  if ((status = carry_.Reserve(2048)) != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode TLogStoreReader::ReadRecords(int32_t* stop, RecordCallback callback, void* userData) {
  if (!file_.IsOpen() || !callback || !stop || !decompressor_)
    NV_RETURN_TRACED(StatusCode::InvalidState);
  if (broken_) return delivered_ > 0 ? StatusCode::Success : StatusCode::InvalidFile;
  if (!read_) {
    read_.reset(new uint8_t[kReadPiece]);
    out_.reset(new uint8_t[kDecompressArea]);
  }
  const StatusCode status = Pump(stop, callback, userData);
  // Append refuses such records, so this is a damaged header; the file stays, since what
  // follows it is unknown, but the damage is told like any other.
  if (status == StatusCode::TooBig && delivered_ > 0) {
    message_ = path_ + " appears to be partially corrupted, some documents may not be searchable";
    NV_LOG(LogInfo, "%s", message_.c_str());
  }
  if (status != StatusCode::InvalidFile) return status;
  broken_ = true;
  if (delivered_ > 0) {
    message_ = path_ + " appears to be partially corrupted, some documents may not be searchable";
    NV_LOG(LogInfo, "%s", message_.c_str());
    return StatusCode::Success;
  }
  // Only proof that the file is not ours removes it; a read error or a cut file is kept.
  if (foreign_) {
    NV_LOG(LogError, "Removing file due to corruption: %s", path_.c_str());
    file_.Close();
    const StatusCode removed = File::Remove(path_);
    if (removed != StatusCode::Success && removed != StatusCode::NotFound)
      NV_LOG(LogError, "Failed to remove file: %s", path_.c_str());
  }
  NV_RETURN_TRACED(StatusCode::InvalidFile);
}

StatusCode TLogStoreReader::Pump(int32_t* stop, RecordCallback callback, void* userData) {
  StatusCode status = Split(stop, callback, userData);
  if (status == StatusCode::Success && *stop == 0) status = FeedPlain(stop, callback, userData);
  if (status != StatusCode::Success || *stop != 0) return status;
  while (!finished_) {
    const uint64_t limit = endOffset_ ? endOffset_ : UINT64_MAX;
    if (position_ >= limit) break;
    const uint64_t want = std::min(kReadPiece, limit - position_);
    ssize_t got;
    while ((got = pread(file_.Descriptor(), read_.get(), want, static_cast<off_t>(position_))) <
               0 &&
           errno == EINTR) {
    }
    if (got < 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
    if (got == 0) break;
    position_ += static_cast<uint64_t>(got);
    const uint64_t before = plain_.used;
    if (decryptor_) {
      status = decryptor_->Decrypt(read_.get(), static_cast<uint64_t>(got), plain_);
    } else if ((status = plain_.Reserve(static_cast<uint64_t>(got))) == StatusCode::Success) {
      memcpy(plain_.WritePosition(), read_.get(), static_cast<size_t>(got));
      status = plain_.Advance(static_cast<uint64_t>(got));
    }
    produced_ += plain_.used - before;
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    status = FeedPlain(stop, callback, userData);
    if (status != StatusCode::Success || *stop != 0) return status;
    if (static_cast<uint64_t>(got) < want) break;
  }
  if (endOffset_ == 0) return Finish(stop, callback, userData);
  if (tail_.empty() || !decryptor_) return StatusCode::Success;
  // The tail finishes the writer's cipher on the side: the records still held in its last
  // block, then an end mark that exists only here and is not fed on.
  CryptoStream clone;
  CryptoBuffer bytes;
  if ((status = clone.Clone(*decryptor_)) != StatusCode::Success ||
      (status = clone.Decrypt(tail_.data(), tail_.size(), bytes)) != StatusCode::Success ||
      (status = clone.FinalizeDecrypt(bytes)) != StatusCode::Success)
    NV_RETURN_TRACED(status);
  const uint64_t usable = bytes.used >= 4 ? bytes.used - 4 : 0;
  uint64_t used = 0;
  return Feed(bytes.data.data(), usable, produced_, used, stop, callback, userData);
}

// The end of a store that takes no more records.
StatusCode TLogStoreReader::Finish(int32_t* stop, RecordCallback callback, void* userData) {
  bool cutEnd = false;
  if (!finished_) {
    finished_ = true;
    if (decryptor_ && decryptor_->Pending() == CryptoStream::kBlock) {
      bool padded = false;
      const uint64_t before = plain_.used;
      const StatusCode status = decryptor_->FinalizeDecrypt(plain_, &padded);
      produced_ += plain_.used - before;
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      // A store left by a killed process has no padding; one closed here, or one whose frame
      // was ended by a close, must have it.
      cutEnd = (strict_ || frameEnded_) && !padded;
    } else if (decryptor_ && decryptor_->Pending() != 0) {
      // No writer leaves part of a cipher block behind, so the file was cut.
      cutEnd = true;
    }
    strict_ = cutEnd;
  }
  const StatusCode status = FeedPlain(stop, callback, userData);
  if (status != StatusCode::Success || *stop != 0) return status;
  if (strict_) NV_RETURN_TRACED(StatusCode::InvalidFile);
  return StatusCode::Success;
}

StatusCode TLogStoreReader::FeedPlain(int32_t* stop, RecordCallback callback, void* userData) {
  const uint64_t left = plain_.used - plainTaken_;
  if (left == 0) return StatusCode::Success;
  uint64_t used = 0;
  const StatusCode status = Feed(plain_.data.data() + plainTaken_, left, produced_ - left, used,
                                 stop, callback, userData);
  plainTaken_ += used;
  if (plainTaken_ == plain_.used) plain_.used = plainTaken_ = 0;
  return status;
}

// Decompresses compressed-stream bytes that begin at streamOffset; bytes the decompressor has
// already taken (from an earlier tail) are skipped.
StatusCode TLogStoreReader::Feed(const uint8_t* data, uint64_t length, uint64_t streamOffset,
                                 uint64_t& used, int32_t* stop, RecordCallback callback,
                                 void* userData) {
  used = 0;
  if (fed_ > streamOffset) used = std::min(length, fed_ - streamOffset);
  while (used < length) {
    for (uint64_t at = fed_, i = used; at < sizeof kFrameMagic && i < length; ++at, ++i) {
      if (data[i] != kFrameMagic[at]) {
        foreign_ = decryptor_ != nullptr;
        NV_RETURN_TRACED(StatusCode::InvalidFile);
      }
    }
    if (outBegin_ != outEnd_) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
    // At most what the decompressor asks for, normally one block: the records of whole blocks
    // come out before a damaged block makes the call fail.
    size_t outSize = kDecompressArea;
    size_t inSize = std::min<uint64_t>(length - used, wanted_ ? wanted_ : 4);
    const size_t hint =
        LZ4F_decompress(decompressor_, out_.get(), &outSize, data + used, &inSize, nullptr);
    if (LZ4F_isError(hint)) {
      NV_LOG(LogError, "LZ4 error: %s", LZ4F_getErrorName(hint));
      NV_RETURN_TRACED(StatusCode::InvalidFile);
    }
    wanted_ = hint;
    if (hint == 0) frameEnded_ = true;
    used += inSize;
    fed_ += inSize;
    outBegin_ = 0;
    outEnd_ = outSize;
    const StatusCode status = Split(stop, callback, userData);
    if (status != StatusCode::Success || *stop != 0) return status;
    if (inSize == 0 && outSize == 0) break;
  }
  return StatusCode::Success;
}

StatusCode TLogStoreReader::AppendCarry(const uint8_t* data, uint64_t length) {
  StatusCode status = carry_.Reserve(length);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  memcpy(carry_.WritePosition(), data, length);
  return carry_.Advance(length);
}

StatusCode TLogStoreReader::Deliver(const uint8_t* record, uint32_t length, int32_t* stop,
                                    RecordCallback callback, void* userData) {
  if (length == 0 || LittleEndian32(record + 4) == StoreFormat::kKindFiller)
    return StatusCode::Success;
  ++delivered_;
  return callback(record + StoreFormat::kRecordHeaderSize, length, record + 16, stop, userData);
}

// Hands out the whole records of the decompressed bytes; a record cut by their end waits in
// carry. A record that stops the walk stays where it is, for the next pass.
StatusCode TLogStoreReader::Split(int32_t* stop, RecordCallback callback, void* userData) {
  constexpr uint64_t kHead = StoreFormat::kRecordHeaderSize;
  StatusCode status;
  for (;;) {
    uint64_t available = outEnd_ - outBegin_;
    if (carry_.used > 0) {
      if (carry_.used < kHead) {
        const uint64_t take = std::min(kHead - carry_.used, available);
        if ((status = AppendCarry(out_.get() + outBegin_, take)) != StatusCode::Success)
          NV_RETURN_TRACED(status);
        outBegin_ += take;
        available -= take;
        if (carry_.used < kHead) return StatusCode::Success;
      }
      const uint32_t length = BigEndian32(carry_.data.data());
      const uint64_t total = kHead + length;
      if (total > CryptoBuffer::kMaxSize) NV_RETURN_TRACED(StatusCode::TooBig);
      if (carry_.used > total) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
      if (carry_.used < total) {
        const uint64_t take = std::min(total - carry_.used, available);
        if ((status = AppendCarry(out_.get() + outBegin_, take)) != StatusCode::Success)
          NV_RETURN_TRACED(status);
        outBegin_ += take;
        if (carry_.used < total) return StatusCode::Success;
      }
      if (*stop != 0) return StatusCode::Success;
      status = Deliver(carry_.data.data(), length, stop, callback, userData);
      if (status != StatusCode::Success || *stop != 0) return status;
      carry_.used = 0;
      continue;
    }
    if (available == 0 || *stop != 0) return StatusCode::Success;
    if (StoreShuttingDown()) {
      *stop = 1;
      return StatusCode::Success;
    }
    const uint8_t* record = out_.get() + outBegin_;
    uint64_t total = kHead;
    if (available >= kHead) {
      total += BigEndian32(record);
      if (total > CryptoBuffer::kMaxSize) NV_RETURN_TRACED(StatusCode::TooBig);
    }
    if (total > available) {
      if ((status = AppendCarry(record, available)) != StatusCode::Success)
        NV_RETURN_TRACED(status);
      outBegin_ = outEnd_;
      return StatusCode::Success;
    }
    status = Deliver(record, static_cast<uint32_t>(total - kHead), stop, callback, userData);
    if (status != StatusCode::Success || *stop != 0) return status;
    outBegin_ += total;
  }
}
