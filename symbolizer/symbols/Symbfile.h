#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"
#include <google/protobuf/arena.h>

#include "symbfile.pb.h"

namespace symbols::symbfile {

inline constexpr std::string_view kMagic = "symbfile";

// The strings of a string table in one block: four bytes per string beside its text, so that
// what a table costs is known from its record before anything is allocated.
class StringTable {
 public:
  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t index) const {
    const uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(text_).substr(begin, ends_[index] - begin);
  }

 private:
  friend class Reader;
  std::string text_;
  std::vector<uint32_t> ends_;
};

// One reusable range record: valid until the reader's next Next.
class Range {
 public:
  uint64_t Base() const { return base_; }
  uint64_t Length() const { return msg_->length(); }
  std::string_view FunctionName() const;
  std::string_view FileName() const;
  std::string_view CallFileName() const;
  uint32_t CallLine() const { return msg_->callline(); }
  uint32_t Depth() const { return msg_->depth(); }
  const google::protobuf::RepeatedField<uint32_t>& Offsets() const { return msg_->linetable().offset(); }
  const google::protobuf::RepeatedField<uint32_t>& LineNumbers() const { return msg_->linetable().linenumber(); }
  const ::symbfile::RangeV1& Message() const { return *msg_; }

 private:
  friend class Reader;
  ::symbfile::RangeV1* msg_ = nullptr;  // on the reader's arena
  uint64_t base_ = 0;
  std::shared_ptr<const StringTable> strings_;
};

class ReturnPad {
 public:
  uint64_t Base() const { return base_; }
  // Append to out; any index outside the string table leaves out empty.
  void FunctionNames(std::vector<std::string_view>& out) const;
  void FileNames(std::vector<std::string_view>& out) const;
  const google::protobuf::RepeatedField<uint32_t>& Lines() const { return msg_->line(); }
  const ::symbfile::ReturnPadV1& Message() const { return *msg_; }

 private:
  friend class Reader;
  ::symbfile::ReturnPadV1* msg_ = nullptr;
  uint64_t base_ = 0;
  std::shared_ptr<const StringTable> strings_;
};

// What Next gives: a range, a return pad, or neither at the clean end.
struct Message {
  const Range* range = nullptr;
  const ReturnPad* pad = nullptr;
  bool End() const { return range == nullptr && pad == nullptr; }
};

struct ReaderOptions {
  // Longer records are refused before their body is read.
  uint32_t maxRecordLength = 64u << 20;
  // A string table whose strings and their index would take more is refused.
  uint64_t maxTableBytes = 64u << 20;
};

// Reads a symbol file record by record with two reused records.
class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The caller keeps the stream alive and open; Close leaves it alone.
  static Result<std::unique_ptr<Reader>> NewReader(InputStream& in, ReaderOptions options = {});
  // The reader owns the stream and closes it in Close.
  static Result<std::unique_ptr<Reader>> NewReaderCloser(std::unique_ptr<InputStream> in,
                                                         ReaderOptions options = {});
  // Over a zstd-compressed stream that the caller keeps open.
  static Result<std::unique_ptr<Reader>> NewStream(InputStream& in, ReaderOptions options = {});
  // Over a zstd-compressed stream; Close closes the decompressor, then the stream.
  static Result<std::unique_ptr<Reader>> NewStreamCloser(std::unique_ptr<InputStream> in,
                                                         ReaderOptions options = {});

  Result<Message> Next();
  Error Close();

  // Records whose body needed a buffer beyond the reader's own.
  uint64_t LargeBodies() const { return largeBodies_; }

 private:
  Reader();
  static Result<std::unique_ptr<Reader>> Open(InputStream& in, std::unique_ptr<InputStream> owned,
                                              ReaderOptions options);
  Error ReadBody(uint32_t length, const uint8_t*& body);
  Error ReadStringTable(const uint8_t* body, size_t size);

  InputStream* inner_ = nullptr;
  std::unique_ptr<InputStream> owned_;
  ReaderOptions options_;
  std::shared_ptr<const StringTable> strings_;
  uint64_t prevVA_ = 0;
  bool headerRead_ = false;
  uint8_t smallMsgBuf_[256];
  std::vector<uint8_t> largeBuf_;
  uint64_t largeBodies_ = 0;
  // Records are decoded on an arena that starts in a block of the reader's own and is reset
  // for every record, so that small records allocate nothing.
  alignas(8) char arenaBlock_[8192];
  std::unique_ptr<google::protobuf::Arena> arena_;
  Range rng_;
  ReturnPad pad_;
};

}  // namespace symbols::symbfile
