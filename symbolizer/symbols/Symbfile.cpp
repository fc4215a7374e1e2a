#include "Symbfile.h"

#include <algorithm>
#include <cstring>

#include "Uleb128.h"
#include "Zstd.h"

namespace symbols::symbfile {
namespace {

std::string_view Lookup(const std::shared_ptr<const StringTable>& table, uint32_t index) {
  if (!table || index >= table->size()) return {};
  return (*table)[index];
}

void Resolve(const std::shared_ptr<const StringTable>& table, const google::protobuf::RepeatedField<uint32_t>& refs,
             std::vector<std::string_view>& out) {
  for (uint32_t ref : refs) {
    if (!table || ref >= table->size()) {
      out.clear();
      return;
    }
    out.push_back((*table)[ref]);
  }
}

bool SymbfileReadVarint(const uint8_t*& at, const uint8_t* end, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64 && at < end; shift += 7) {
    const uint8_t byte = *at++;
    out |= uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Protobuf refuses text fields that are not UTF-8; the table's strings are held to the same.
bool SymbfileValidUtf8(const uint8_t* at, size_t size) {
  const uint8_t* end = at + size;
  while (at < end) {
    const uint8_t c = *at;
    if (c < 0x80) {
      ++at;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (size_t(end - at) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((at[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (at[i] & 0x3f);
    }
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    at += n;
  }
  return true;
}

// Bodies above the reader's own buffer grow in steps as bytes arrive, so an announced length
// alone never makes the reader allocate.
constexpr size_t kGrowStep = 1 << 16;

}  // namespace

std::string_view Range::FunctionName() const {
  using M = ::symbfile::RangeV1;
  if (msg_->func_case() == M::kFuncStr) return msg_->funcstr();
  if (msg_->func_case() == M::kFuncRef) return Lookup(strings_, msg_->funcref());
  return {};
}

std::string_view Range::FileName() const {
  using M = ::symbfile::RangeV1;
  if (msg_->file_case() == M::kFileStr) return msg_->filestr();
  if (msg_->file_case() == M::kFileRef) return Lookup(strings_, msg_->fileref());
  return {};
}

std::string_view Range::CallFileName() const {
  using M = ::symbfile::RangeV1;
  if (msg_->callFile_case() == M::kCallFileStr) return msg_->callfilestr();
  if (msg_->callFile_case() == M::kCallFileRef) return Lookup(strings_, msg_->callfileref());
  return {};
}

void ReturnPad::FunctionNames(std::vector<std::string_view>& out) const { Resolve(strings_, msg_->func(), out); }
void ReturnPad::FileNames(std::vector<std::string_view>& out) const { Resolve(strings_, msg_->file(), out); }

Reader::Reader() {
  google::protobuf::ArenaOptions options;
  options.initial_block = arenaBlock_;
  options.initial_block_size = sizeof arenaBlock_;
  arena_ = std::make_unique<google::protobuf::Arena>(options);
}

Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::Open(InputStream& in, std::unique_ptr<InputStream> owned,
                                             ReaderOptions options) {
  uint8_t magic[8];
  if (auto err = ReadFull(in, magic, sizeof magic)) return Error::Wrap(err, "failed to read from stream: ");
  if (std::memcmp(magic, kMagic.data(), sizeof magic) != 0) return Error::New("data is not in symbfile format");
  std::unique_ptr<Reader> r(new Reader());
  r->inner_ = &in;
  r->owned_ = std::move(owned);
  r->options_ = options;
  r->strings_ = std::make_shared<const StringTable>();
  return r;
}

Result<std::unique_ptr<Reader>> Reader::NewReader(InputStream& in, ReaderOptions options) {
  return Open(in, nullptr, options);
}

Result<std::unique_ptr<Reader>> Reader::NewReaderCloser(std::unique_ptr<InputStream> in, ReaderOptions options) {
  InputStream& ref = *in;
  return Open(ref, std::move(in), options);
}

Result<std::unique_ptr<Reader>> Reader::NewStream(InputStream& in, ReaderOptions options) {
  auto decoder = StreamDecoder::NewStream(in);
  if (!decoder.ok()) return Error::Flatten(decoder.error(), "failed to create stream: ");
  std::unique_ptr<InputStream> owned = std::move(*decoder);
  InputStream& ref = *owned;
  // The reader owns only the decompressor; its Close releases it and leaves in open.
  return Open(ref, std::move(owned), options);
}

Result<std::unique_ptr<Reader>> Reader::NewStreamCloser(std::unique_ptr<InputStream> in, ReaderOptions options) {
  auto decoder = StreamDecoder::NewStreamCloser(std::move(in));
  if (!decoder.ok()) return Error::Flatten(decoder.error(), "failed to create stream: ");
  std::unique_ptr<InputStream> owned = std::move(*decoder);
  InputStream& ref = *owned;
  return Open(ref, std::move(owned), options);
}

Error Reader::Close() { return owned_ ? owned_->Close() : Error{}; }

Error Reader::ReadBody(uint32_t length, const uint8_t*& body) {
  if (length <= sizeof smallMsgBuf_) {
    body = smallMsgBuf_;
    if (length == 0) return {};
    auto err = ReadFull(*inner_, smallMsgBuf_, length);
    return err.Is(ErrorKind::EndOfStream) ? Error::UnexpectedEnd() : err;
  }
  ++largeBodies_;
  largeBuf_.clear();
  size_t got = 0;
  while (got < length) {
    size_t step = std::min<size_t>(kGrowStep, length - got);
    largeBuf_.resize(got + step);
    auto err = ReadFull(*inner_, largeBuf_.data() + got, step);
    if (err) return err.Is(ErrorKind::EndOfStream) ? Error::UnexpectedEnd() : err;
    got += step;
  }
  body = largeBuf_.data();
  return {};
}

// Read by hand rather than through the message: a table of short strings costs protobuf
// several allocations per string, so a small compressed upload could take gigabytes.
Error Reader::ReadStringTable(const uint8_t* body, size_t size) {
  const Error invalid = Error::New("failed to unmarshal message: invalid StringTableV1");
  const uint8_t* const end = body + size;
  uint64_t count = 0, bytes = 0;
  for (int pass = 0; pass < 2; ++pass) {
    auto fresh = pass == 1 ? std::make_shared<StringTable>() : nullptr;
    if (fresh) {
      fresh->text_.reserve(size_t(bytes));
      fresh->ends_.reserve(size_t(count));
    }
    for (const uint8_t* at = body; at < end;) {
      uint64_t tag = 0, length = 0;
      if (!SymbfileReadVarint(at, end, tag)) return invalid;
      switch (tag & 7) {
        case 0:
          if (!SymbfileReadVarint(at, end, length)) return invalid;
          continue;
        case 1:
          length = 8;
          break;
        case 5:
          length = 4;
          break;
        case 2:
          if (!SymbfileReadVarint(at, end, length)) return invalid;
          break;
        default:
          return invalid;
      }
      if (length > uint64_t(end - at)) return invalid;
      if ((tag >> 3) == 1 && (tag & 7) == 2) {
        if (pass == 0) {
          if (!SymbfileValidUtf8(at, size_t(length))) return invalid;
          ++count;
          bytes += length;
        } else {
          fresh->text_.append(reinterpret_cast<const char*>(at), size_t(length));
          fresh->ends_.push_back(uint32_t(fresh->text_.size()));
        }
      }
      at += length;
    }
    if (pass == 0) {
      const uint64_t cost = bytes + count * sizeof(uint32_t);
      if (cost > options_.maxTableBytes) {
        return Error::New("string table of " + std::to_string(count) + " strings needs " + std::to_string(cost) +
                          " bytes, more than the limit of " + std::to_string(options_.maxTableBytes));
      }
    } else {
      strings_ = std::move(fresh);
    }
  }
  return {};
}

Result<Message> Reader::Next() {
  for (;;) {
    auto length = uleb128::DecodeFromReader(*inner_);
    if (length.error) {
      if (length.error.Kind() == ErrorKind::EndOfStream) {
        if (headerRead_) return Message{};
        return Error::New("file doesn't contain a header");
      }
      return length.error;
    }
    auto type = uleb128::DecodeFromReader(*inner_);
    if (type.error) return type.error;
    if (type.value == ::symbfile::MT_HEADER) {
      if (headerRead_) return Error::New("encountered header in the middle of a file");
      headerRead_ = true;
    }
    if (!headerRead_) return Error::New("first message isn't the header");
    if (length.value > options_.maxRecordLength) {
      return Error::New("record of " + std::to_string(length.value) + " bytes exceeds the limit of " +
                        std::to_string(options_.maxRecordLength));
    }
    const uint8_t* body = nullptr;
    if (auto err = ReadBody(length.value, body)) return err;
    const int size = int(length.value);
    switch (type.value) {
      case ::symbfile::MT_RANGE_V1: {
        arena_->Reset();
        pad_.msg_ = nullptr;
        rng_.msg_ = google::protobuf::Arena::CreateMessage<::symbfile::RangeV1>(arena_.get());
        if (!rng_.msg_->ParseFromArray(body, size)) return Error::New("failed to unmarshal message: invalid RangeV1");
        using M = ::symbfile::RangeV1;
        if (rng_.msg_->elfVA_case() == M::kSetElfVA) rng_.base_ = rng_.msg_->setelfva();
        else if (rng_.msg_->elfVA_case() == M::kDeltaElfVA) rng_.base_ = prevVA_ + uint64_t(rng_.msg_->deltaelfva());
        prevVA_ = rng_.base_;
        rng_.strings_ = strings_;
        return Message{&rng_, nullptr};
      }
      case ::symbfile::MT_RETURN_PAD_V1: {
        arena_->Reset();
        rng_.msg_ = nullptr;
        pad_.msg_ = google::protobuf::Arena::CreateMessage<::symbfile::ReturnPadV1>(arena_.get());
        if (!pad_.msg_->ParseFromArray(body, size)) {
          return Error::New("failed to unmarshal message: invalid ReturnPadV1");
        }
        using M = ::symbfile::ReturnPadV1;
        if (pad_.msg_->elfVA_case() == M::kSetElfVA) pad_.base_ = pad_.msg_->setelfva();
        else if (pad_.msg_->elfVA_case() == M::kDeltaElfVA) pad_.base_ = prevVA_ + uint64_t(pad_.msg_->deltaelfva());
        prevVA_ = pad_.base_;
        pad_.strings_ = strings_;
        return Message{nullptr, &pad_};
      }
      case ::symbfile::MT_STRING_TABLE_V1: {
        if (auto err = ReadStringTable(body, size_t(size))) return err;
        continue;
      }
      default:
        continue;
    }
  }
}

}  // namespace symbols::symbfile
