#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Error.h"

namespace symbols::smile {

// Appends Smile tokens to a caller's buffer.
class Encoder {
 public:
  explicit Encoder(std::string& buffer) : buf_(buffer) {}

  void Header();
  void StartObject() { buf_.push_back(char(0xFA)); }
  void EndObject() { buf_.push_back(char(0xFB)); }
  void EmptyString() { buf_.push_back(char(0x20)); }
  void PrefixBinaryRaw() { buf_.push_back(char(0xFD)); }
  void BinaryLength(uint64_t n) { EncodePositiveVInt(n); }
  const std::string& Bytes() const { return buf_; }

  void Name(std::string_view key);
  // The text must be 7-bit ASCII; it is copied unchecked.
  void TextASCII(std::string_view key, std::string_view text);
  void Int32(std::string_view key, int32_t n);
  void Int64(std::string_view key, int64_t n);
  void Binary(std::string_view key, std::string_view bytes);

 private:
  void EncodeInt32(int32_t n);
  void EncodeInt64(int64_t n);
  void EncodePositiveVInt(uint64_t n);

  std::string& buf_;
};

uint64_t ZigzagEncode(int64_t n);
int64_t ZigzagDecode(uint64_t u);

struct Value {
  enum class Kind { Null, Bool, Int, Text, Bytes, Stream };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  std::string text;  // Text and Bytes (long ASCII)
  // Raw binary: the value's bytes, readable during the callback only.
  InputStream* stream = nullptr;
};

struct DecoderLimits {
  size_t maxLongText = 1 << 20;
  size_t maxDepth = 64;
};

// Reports every member of every object, and every element of every array under the array's key,
// depth first; a member holding an object or array comes after its contents, with a null value.
class Decoder {
 public:
  using Callback = std::function<Error(std::string_view key, Value& value)>;

  explicit Decoder(InputStream& in, DecoderLimits limits = {});
  Error Decode(const Callback& callback);

 private:
  class Limited;
  Error ReadByte(uint8_t& b);
  Error ParseValue(uint8_t token, std::string_view key, Value& out, const Callback& cb);
  Error ParseObject(std::string_view key, const Callback& cb);
  Error ParseArray(std::string_view key, const Callback& cb);
  Error ParseKey(bool& end, std::string& key);
  Error Element(uint8_t token, const std::string& key, const Callback& cb);
  Error ReadVarUInt(uint64_t& value);
  Error Enter();

  InputStream& in_;
  DecoderLimits limits_;
  std::vector<std::string> names_;
  size_t depth_ = 0;
};

}  // namespace symbols::smile
