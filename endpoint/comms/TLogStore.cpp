#include "TLogStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "TraceStatus.h"

namespace {

std::atomic<const std::atomic<bool>*> shutdownFlag{nullptr};

void PutBigEndian32(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value >> 24);
  at[1] = static_cast<uint8_t>(value >> 16);
  at[2] = static_cast<uint8_t>(value >> 8);
  at[3] = static_cast<uint8_t>(value);
}

void PutLittleEndian32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t RoundUpToBlock(uint64_t n) {
  return (n + CryptoStream::kBlock - 1) / CryptoStream::kBlock * CryptoStream::kBlock;
}

}  // namespace

bool StoreShuttingDown() {
  const std::atomic<bool>* flag = shutdownFlag.load(std::memory_order_acquire);
  return flag && flag->load(std::memory_order_relaxed);
}

void TLogStore::SetShutdownFlag(const std::atomic<bool>* flag) {
  shutdownFlag.store(flag, std::memory_order_release);
}

TLogStore::~TLogStore() { Close(true); }

void TLogStore::ClearBuffers() {
  plain_.used = 0;
  cipher_.used = 0;
}

StatusCode TLogStore::Create(const std::string& path) {
  if (file_.IsOpen()) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (compressor_) NV_RETURN_TRACED(StatusCode::InvalidState);
  // A new store never takes over an existing file, nor a link planted in its place.
  StatusCode status = file_.OpenWrite(path, O_WRONLY | O_EXCL, true, 0600);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  readOnly_ = false;
  uint8_t header[StoreFormat::kHeaderSize] = {};
  memcpy(header, StoreFormat::kMagic, sizeof StoreFormat::kMagic);
  PutLittleEndian32(header + 4, StoreFormat::kVersion);
  if (file_.WriteAll(header, sizeof header) != static_cast<int64_t>(sizeof header))
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  written_ = StoreFormat::kHeaderSize;
  size_.store(written_, std::memory_order_relaxed);
  return StatusCode::Success;
}

StatusCode TLogStore::Open(const std::string& path, const KeyInfo& key, bool readOnly) {
  if (compressor_ || key_ || encryptor_) NV_RETURN_TRACED(StatusCode::InvalidState);
  key_ = std::make_unique<KeyInfo>(key);
  encryptor_ = std::make_unique<CryptoStream>();
  path_ = path;
  StatusCode status = encryptor_->Init(*key_);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (file_.IsOpen() && file_.Seek(0, SEEK_SET) != StatusCode::Success) {
    NV_LOG(LogWarning, "Failed to rewind event log, closing it for reopening");
    file_.Close();
  }
  if (!file_.IsOpen()) {
    if (readOnly && access(path.c_str(), F_OK) == 0 &&
        file_.OpenRead(path, O_RDONLY) == StatusCode::Success) {
      // opened
    } else if ((status = Create(path)) != StatusCode::Success) {
      NV_RETURN_TRACED(status);
    }
  }
  readOnly_ = readOnly;
  if (!readOnly) {
    compressor_ = Lz4Writer::ForDocumentLog();
    ClearBuffers();
  }
  return StatusCode::Success;
}

void TLogStore::Abandon() {
  abandoned_ = true;
  ClearBuffers();
}

StatusCode TLogStore::WriteBuffer(CryptoBuffer& buffer) {
  if (buffer.used == 0) return StatusCode::Success;
  const int64_t count = file_.WriteAll(buffer.data.data(), buffer.used);
  if (count != static_cast<int64_t>(buffer.used)) {
    // What reached the file of this write would break the cipher and LZ4 chains for whatever
    // follows: cut it off and take no more records here.
    if (file_.IsOpen() && ftruncate(file_.Descriptor(), static_cast<off_t>(written_)) != 0) {
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::InvalidFile);
    }
    Abandon();
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  }
  written_ += buffer.used;
  size_.store(written_, std::memory_order_relaxed);
  return StatusCode::Success;
}

// Encrypts what the compressor produced since `before` bytes of plain_.
StatusCode TLogStore::Compressed(uint64_t before) {
  const uint64_t produced = plain_.used - before;
  compressed_ += produced;
  StatusCode status = StatusCode::Success;
  if (plain_.used > 0) status = encryptor_->Encrypt(plain_.data.data(), plain_.used, cipher_);
  plain_.used = 0;
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode TLogStore::FlushToFile(bool endFrame) {
  StatusCode status = compressor_->Flush(plain_, endFrame);
  if (status == StatusCode::Success) status = Compressed(0);
  if (status != StatusCode::Success) {
    Abandon();
    NV_RETURN_TRACED(status);
  }
  if (unflushed_) documentEnd_ = compressed_;
  unflushed_ = false;
  return StatusCode::Success;
}

StatusCode TLogStore::Append(const std::string& id, const void* payload, uint64_t length) {
  if (readOnly_ || abandoned_) NV_RETURN_TRACED(StatusCode::InvalidOperation);
  if (!compressor_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (id.size() != StoreFormat::kIdSize || (length > 0 && !payload))
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (length > StoreFormat::kMaxPayload) NV_RETURN_TRACED(StatusCode::TooBig);
  WriteLocked locked(lock_);
  if (plain_.used != 0 || cipher_.used != 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  uint8_t header[StoreFormat::kRecordHeaderSize] = {};
  PutBigEndian32(header, static_cast<uint32_t>(length));
  PutLittleEndian32(header + 4, static_cast<uint32_t>(StoreFormat::kKindDocument));
  memcpy(header + 16, id.data(), StoreFormat::kIdSize);
  StatusCode status = compressor_->Write(header, sizeof header, plain_);
  if (status == StatusCode::Success && length > 0)
    status = compressor_->Write(payload, length, plain_);
  if (status == StatusCode::Success) status = Compressed(0);
  if (status != StatusCode::Success) {
    // The compressor may hold half a record: nothing more can follow it in this store.
    Abandon();
    NV_RETURN_TRACED(status);
  }
  unflushed_ = true;
  status = WriteBuffer(cipher_);
  ClearBuffers();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  {
    std::lock_guard<std::mutex> guard(firstIdMutex_);
    if (firstId_.empty()) firstId_ = id;
  }
  return StatusCode::Success;
}

StatusCode TLogStore::Sync() {
  WriteLocked locked(lock_);
  if (readOnly_ || abandoned_) NV_RETURN_TRACED(StatusCode::InvalidOperation);
  if (!compressor_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (plain_.used != 0 || cipher_.used != 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  StatusCode status = FlushToFile(false);
  // A reader takes the last block of an unclosed store for padding whenever it looks like
  // padding: one whole block of filler behind the last document keeps documents out of it.
  const uint64_t target = documentEnd_ == 0 ? 0 : RoundUpToBlock(documentEnd_) + CryptoStream::kBlock;
  static const uint8_t filler[StoreFormat::kRecordHeaderSize] = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  while (status == StatusCode::Success &&
         written_ - StoreFormat::kHeaderSize + cipher_.used < target) {
    status = compressor_->Write(filler, sizeof filler, plain_);
    if (status == StatusCode::Success) status = FlushToFile(false);
  }
  if (status == StatusCode::Success) status = WriteBuffer(cipher_);
  ClearBuffers();
  if (status != StatusCode::Success) {
    Abandon();
    NV_RETURN_TRACED(status);
  }
  if (fsync(file_.Descriptor()) != 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
  return StatusCode::Success;
}

StatusCode TLogStore::BuildReader(std::unique_ptr<TLogStoreReader>& reader) {
  reader = std::make_unique<TLogStoreReader>();
  const StatusCode status = reader->Begin(path_, key_.get(), closedHere_);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

// Pins what a reader may see of the store: for the store being written, everything appended so
// far, with the bytes still held by the encryptor finished on a clone.
StatusCode TLogStore::Snapshot(TLogStoreReader& reader) {
  reader.endOffset_ = 0;
  reader.tail_.clear();
  reader.strict_ = closedHere_;
  if (readOnly_ || abandoned_ || !compressor_) return StatusCode::Success;
  if (plain_.used != 0 || cipher_.used != 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  StatusCode status = FlushToFile(false);
  if (status == StatusCode::Success) status = WriteBuffer(cipher_);
  ClearBuffers();
  if (abandoned_) return StatusCode::Success;
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (!file_.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidFile);
  if (fsync(file_.Descriptor()) != 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
  reader.endOffset_ = written_;
  CryptoStream clone;
  CryptoBuffer tail;
  static const uint8_t endMark[4] = {};
  if ((status = clone.Clone(*encryptor_)) != StatusCode::Success ||
      (status = clone.Encrypt(endMark, sizeof endMark, tail)) != StatusCode::Success ||
      (status = clone.Finalize(tail)) != StatusCode::Success)
    NV_RETURN_TRACED(status);
  reader.tail_.assign(tail.data.begin(), tail.data.begin() + static_cast<int64_t>(tail.used));
  return StatusCode::Success;
}

StatusCode TLogStore::Walk(TLogStoreReader* kept, RecordCallback callback, void* userData,
                           bool* foreign) {
  int32_t stop = 0;
  std::unique_ptr<TLogStoreReader> fresh;
  TLogStoreReader* reader = kept;
  {
    WriteLocked locked(lock_);
    StatusCode status;
    if (!reader) {
      if ((status = BuildReader(fresh)) != StatusCode::Success) {
        if (foreign) *foreign = fresh && fresh->Foreign();
        NV_RETURN_TRACED(status);
      }
      reader = fresh.get();
    }
    if ((status = Snapshot(*reader)) != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  const StatusCode status = reader->ReadRecords(&stop, callback, userData);
  if (foreign) *foreign = reader->Foreign();
  if (status != StatusCode::Success) return status;
  if (stop == 2) return StatusCode::Pending;
  if (stop == 1) return StatusCode::Completed;
  return StatusCode::Success;
}

StatusCode TLogStore::ForEachRecord(RecordCallback callback, void* userData, bool* foreign) {
  for (;;) {
    const StatusCode status = Walk(nullptr, callback, userData, foreign);
    if (status != StatusCode::Pending) return status;
  }
}

StatusCode TLogStore::ResumeRecords(RecordCallback callback, void* userData) {
  std::lock_guard<std::mutex> guard(resumeMutex_);
  for (;;) {
    if (!resume_) {
      WriteLocked locked(lock_);
      const StatusCode status = BuildReader(resume_);
      if (status != StatusCode::Success) {
        resume_.reset();
        NV_RETURN_TRACED(status);
      }
    }
    const StatusCode status = Walk(resume_.get(), callback, userData, nullptr);
    if (status != StatusCode::Pending) return status;
    resume_.reset();
  }
}

void TLogStore::ForgetReader() {
  std::lock_guard<std::mutex> guard(resumeMutex_);
  resume_.reset();
}

StatusCode TLogStore::Close(bool closeDescriptor) {
  WriteLocked locked(lock_);
  StatusCode status = StatusCode::Success;
  if (!readOnly_ && compressor_ && encryptor_ && !abandoned_) {
    ClearBuffers();
    status = FlushToFile(true);
    if (status == StatusCode::Success) status = encryptor_->Finalize(cipher_);
    if (status == StatusCode::Success) status = WriteBuffer(cipher_);
    if (status == StatusCode::Success)
      closedHere_ = true;
    else
      NV_TRACE_CLEANUP(status);
  }
  ClearBuffers();
  key_.reset();
  compressor_.reset();
  encryptor_.reset();
  if (closeDescriptor) file_.Close();
  return status;
}

std::string TLogStore::FirstId() const {
  std::lock_guard<std::mutex> guard(firstIdMutex_);
  return firstId_;
}

void TLogStore::NoteFirstId(const uint8_t* id) {
  std::lock_guard<std::mutex> guard(firstIdMutex_);
  if (firstId_.empty()) firstId_.assign(reinterpret_cast<const char*>(id), StoreFormat::kIdSize);
}

uint64_t TLogStore::RefreshSize() {
  uint64_t size = 0;
  if (file_.IsOpen() && file_.GetSize(size) == StatusCode::Success)
    size_.store(size, std::memory_order_relaxed);
  return size_.load(std::memory_order_relaxed);
}
