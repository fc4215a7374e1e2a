#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

class NodeArena;

// A cursor over one JSON text; exists for one Parse call. The values it makes are placed in one
// arena per text; with views, String values borrow their bytes from a copy of the text kept there.
class JsonDeserializer {
 public:
  // Reads the object in the text (up to its first NUL byte) into the target, which is cleared
  // first. Nothing but white space may follow the object.
  static StatusCode Parse(const char* text, size_t length, Map& target, bool view);

 private:
  JsonDeserializer(const char* text, size_t length, NodeArena* arena, bool view)
      : text_(text), length_(length), arena_(arena), view_(view) {}

  JsonTokenClass PeekToken();
  JsonTokenClass SkipWhiteSpace();
  StatusCode ExpectLiteral(const char* literal, size_t length);
  StatusCode ReadNumber(JsonNumber& out);
  StatusCode ReadHexUnit(uint32_t& out);
  // A string without escapes is left where it is, as `span`; one with escapes is decoded into
  // decoded_ and `span` points there. `control` tells whether it holds bytes below 0x20.
  StatusCode ReadString(std::string_view& span, bool& decoded, bool& control);
  StatusCode DecodeEscapes(const char* start, const char* at);
  StatusCode ReadStringValue(Ptr& out);
  StatusCode ReadNumberValue(Ptr& out);
  StatusCode ReadScalar(JsonTokenClass token, Ptr& out);
  // Reads the object at the cursor into the table. With `keepPartial` the members read before a
  // failure stay in the table.
  StatusCode ReadObject(EntryTable& table, bool keepPartial);
  StatusCode ReadMembers();
  // On failure, `out` holds the elements read before it, or nothing when there were none.
  StatusCode ReadArray(Ptr& out);
  StatusCode StoreMembers(EntryTable& table, size_t first);
  Ptr MakeMap(EntryTable*& table);

  template <typename T, typename... Args>
  Ptr Make(Args&&... args);

  const char* text_;
  size_t length_;
  size_t position_ = 0;
  NodeArena* arena_;
  bool view_;
  // Zero bytes follow the text, as many as one read of sixteen needs.
  bool padded_ = false;
  int depth_ = 0;
  // A member read and not stored yet; its key points into the text or into the arena.
  struct Member {
    std::string_view key;
    Ptr value;
  };
  // Members and elements of the objects and lists being read, innermost last.
  std::vector<Member> members_;
  std::vector<Ptr> elements_;
  std::string decoded_;
};

}  // namespace Value
