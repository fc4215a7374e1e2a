#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Value.h"

namespace Value {

// Outside text cannot make the reader recurse without end or hold unbounded memory.
constexpr int kJsonMaxDepth = 256;
constexpr size_t kJsonMaxTextSize = size_t{256} << 20;

enum class JsonTokenClass : uint8_t {
  Invalid = 0,
  End = 1,
  ObjectStart = 2,
  ObjectEnd = 3,
  ArrayStart = 4,
  ArrayEnd = 5,
  String = 6,
  Number = 7,
  True = 8,
  False = 9,
  Null = 10,
  Comma = 11,
  Colon = 12,
  Whitespace = 13,
};

struct JsonNumber {
  union {
    double d;
    uint64_t u;
    int64_t s;
  } value{};
  bool isInteger = false;
  bool isSigned = false;
};

// A cursor over one JSON text; exists for one Parse call. With views, String values borrow
// their bytes from the holder of the text.
class JsonDeserializer {
 public:
  // Reads the object in the text (up to its first NUL byte) into the target, which is cleared
  // first. Nothing but white space may follow the object.
  static StatusCode Parse(const char* text, size_t length, Map& target, bool view);

  JsonTokenClass PeekToken();
  StatusCode ReadByte(char& out);
  StatusCode ExpectLiteral(const char* literal, size_t length);
  StatusCode ReadTrue(bool& out);
  StatusCode ReadNull();
  StatusCode ReadBool(bool& out);
  StatusCode ReadNumber(JsonNumber* out);
  // With a view asked for, a string without escapes is not copied: the view points into the text.
  StatusCode ReadString(std::string& out, TextView* view);
  StatusCode ReadObject(Map& map, bool view);

 private:
  JsonDeserializer(const char* text, size_t length, std::shared_ptr<const std::string> owner)
      : owner_(std::move(owner)), text_(text), length_(length) {}

  StatusCode ReadHexUnit(uint32_t& out);
  StatusCode ReadMembers(Map& map, bool view);
  StatusCode ReadArray(Map& map, std::string_view key, bool view);
  StatusCode StoreNumber(Map& map, std::string_view key, bool append);

  std::shared_ptr<const std::string> owner_;
  size_t position_ = 0;
  const char* text_;
  size_t length_;
  int depth_ = 0;
};

}  // namespace Value
