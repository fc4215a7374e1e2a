#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <typeinfo>

#include "Buffer.h"
#include "Log.h"
#include "StringLib.h"
#include "Value.h"
#include "ValueInternal.h"

namespace Value {

namespace {

// The output text, gathered in a buffer that stays in the cache and appended in pieces: growing
// the text to write into it would fill it with zeros first, a second pass over a text larger
// than the cache. A piece larger than the buffer is written in the text itself.
class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}
  ~JsonOut() { Flush(); }
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  // At least `size` bytes to write at; Wrote says where the writing ended.
  char* Room(size_t size) {
    if (kSize - used_ < size) return MakeRoom(size);
    return buffer_ + used_;
  }
  void Wrote(const char* end) {
    if (direct_) {
      out_.resize(static_cast<size_t>(end - out_.data()));
      direct_ = false;
    } else {
      used_ = static_cast<size_t>(end - buffer_);
    }
  }
  void Put(char c) {
    if (used_ == kSize) Flush();
    buffer_[used_++] = c;
  }
  void Put(const char* text, size_t length) {
    char* at = Room(length);
    memcpy(at, text, length);
    Wrote(at + length);
  }

 private:
  static constexpr size_t kSize = 4096;

  void Flush() {
    out_.append(buffer_, used_);
    used_ = 0;
  }
  char* MakeRoom(size_t size) {
    Flush();
    if (size <= kSize) return buffer_;
    size_t at = out_.size();
    out_.resize(at + size);
    direct_ = true;
    return out_.data() + at;
  }

  std::string& out_;
  size_t used_ = 0;
  bool direct_ = false;
  char buffer_[kSize];
};

// The writer walks keys in sorted order, while a built tree lies in the order it was built:
// each value would be a cache miss of its own. The values a few entries ahead are asked for
// meanwhile, in stages, since each hop needs the one before it.
constexpr size_t kFirstHop = 8;
constexpr size_t kSecondHop = 4;

inline void Fetch(const void* at) { __builtin_prefetch(at); }

// The value has come: what writing it reads next.
inline void FetchInside(const Base& value) {
  switch (value.GetType()) {
    case Type::String:
      Fetch(static_cast<const String&>(value).View().data());
      break;
    case Type::Map:
      Fetch(&static_cast<const Map&>(value).Entries());
      break;
    case Type::Vector:
      Fetch(static_cast<const Vector&>(value).Elements().data());
      break;
    default:
      break;
  }
}

// The map's table has come too: its entries.
inline void FetchEntries(const Base& value) {
  if (value.GetType() == Type::Map)
    Fetch(std::to_address(static_cast<const Map&>(value).Entries().begin()));
}

const Base& ValueOf(const MapEntry& entry) { return *entry.value; }
const Base& ValueOf(const Ptr& element) { return *element; }

template <typename Item>
inline void FetchFirst(const Item* items, size_t count) {
  for (size_t i = 0; i < count && i < kFirstHop; ++i) Fetch(&ValueOf(items[i]));
}

template <typename Item>
inline void FetchAhead(const Item* items, size_t count, size_t at) {
  if (at + kFirstHop < count) Fetch(&ValueOf(items[at + kFirstHop]));
  if (at + kSecondHop < count) FetchInside(ValueOf(items[at + kSecondHop]));
  if (at + 1 < count) FetchEntries(ValueOf(items[at + 1]));
}

inline bool NeedsEscape(const char* text, size_t length) {
  uint8_t any = 0;
  for (size_t i = 0; i < length; ++i) any |= StringLib::JsonEscapeLength[static_cast<uint8_t>(text[i])];
  return any != 0;
}

// A text of up to fifteen bytes held by a std::string lies in at least sixteen readable ones.
inline char* CopyText(char* at, const char* text, size_t length, bool sixteenReadable) {
  if (sixteenReadable && length < 16) {
    memcpy(at, text, 16);
  } else {
    memcpy(at, text, length);
  }
  return at + length;
}

char* WriteEscaped(char* at, const char* text, size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    uint8_t added = StringLib::JsonEscapeLength[c];
    if (added == 0) {
      *at++ = static_cast<char>(c);
      continue;
    }
    *at++ = '\\';
    switch (c) {
      case 0x08: *at++ = 'b'; break;
      case 0x09: *at++ = 't'; break;
      case 0x0A: *at++ = 'n'; break;
      case 0x0C: *at++ = 'f'; break;
      case 0x0D: *at++ = 'r'; break;
      case 0x22: *at++ = '"'; break;
      case 0x5C: *at++ = '\\'; break;
      default:
        memcpy(at, "u00", 3);
        at[3] = kHex[c >> 4];
        at[4] = kHex[c & 15];
        at += 5;
    }
  }
  return at;
}

// Room for the text, its quotes, a separator and sixteen bytes of copying.
inline char* QuotedRoom(JsonOut& out, size_t length) { return out.Room(length + 20); }

void WriteText(JsonOut& out, const char* text, size_t length, bool escape, bool sixteenReadable) {
  size_t added = escape ? StringLib::JsonEscapeAdded(text, length) : 0;
  if (added == 0) {
    char* at = QuotedRoom(out, length);
    *at++ = '"';
    at = CopyText(at, text, length, sixteenReadable);
    *at++ = '"';
    out.Wrote(at);
    return;
  }
  char* at = QuotedRoom(out, length + added);
  *at++ = '"';
  at = WriteEscaped(at, text, length);
  *at++ = '"';
  out.Wrote(at);
}

// The separator, the quoted key and the colon.
inline void WriteKey(JsonOut& out, const std::string& key, bool first) {
  if (NeedsEscape(key.data(), key.size())) {
    if (!first) out.Put(',');
    WriteText(out, key.data(), key.size(), true, true);
    out.Put(':');
    return;
  }
  char* at = QuotedRoom(out, key.size());
  if (!first) *at++ = ',';
  *at++ = '"';
  at = CopyText(at, key.data(), key.size(), true);
  *at++ = '"';
  *at++ = ':';
  out.Wrote(at);
}

template <typename T>
inline const T* Exactly(const Base& value) {
  return typeid(value) == typeid(T) ? static_cast<const T*>(&value) : nullptr;
}

template <typename Number>
inline void WriteNumber(JsonOut& out, Number value) {
  char* at = out.Room(24);
  out.Wrote(std::to_chars(at, at + 24, value).ptr);
}

StatusCode WriteEntries(JsonOut& out, const EntryTable& table);
StatusCode WriteElements(JsonOut& out, const Vector::Storage& elements);

// Values of another kind than this library's write themselves.
StatusCode WriteOther(JsonOut& out, const Base& value) {
  std::string text;
  StatusCode status = value.AppendJson(text);
  out.Put(text.data(), text.size());
  return status;
}

inline StatusCode WriteValue(JsonOut& out, const Base& value) {
  switch (value.GetType()) {
    case Type::String:
      if (const auto* text = Exactly<String>(value)) {
        std::string_view view = text->View();
        WriteText(out, view.data(), view.size(), text->NeedsEscaping(), !text->IsView());
        return StatusCode::Success;
      }
      break;
    case Type::Map:
      if (const auto* map = Exactly<Map>(value)) return WriteEntries(out, map->Entries());
      break;
    case Type::Vector:
      if (const auto* list = Exactly<Vector>(value)) return WriteElements(out, list->Elements());
      break;
    case Type::U64:
      if (const auto* number = Exactly<U64>(value)) {
        WriteNumber(out, number->value());
        return StatusCode::Success;
      }
      break;
    case Type::S64:
      if (const auto* number = Exactly<S64>(value)) {
        WriteNumber(out, number->value());
        return StatusCode::Success;
      }
      break;
    case Type::Bool:
      if (const auto* flag = Exactly<Bool>(value)) {
        if (flag->value()) {
          out.Put("true", 4);
        } else {
          out.Put("false", 5);
        }
        return StatusCode::Success;
      }
      break;
    case Type::Double:
      if (const auto* number = Exactly<Double>(value)) {
        out.Wrote(JsonDoubleText(number->value(), out.Room(kJsonDoubleRoom)));
        return StatusCode::Success;
      }
      break;
    case Type::Null:
      if (Exactly<Null>(value) != nullptr) {
        out.Put("null", 4);
        return StatusCode::Success;
      }
      break;
  }
  return WriteOther(out, value);
}

StatusCode WriteEntries(JsonOut& out, const EntryTable& table) {
  const MapEntry* entries = std::to_address(table.begin());
  size_t count = table.size();
  FetchFirst(entries, count);
  out.Put('{');
  for (size_t i = 0; i < count; ++i) {
    FetchAhead(entries, count, i);
    WriteKey(out, entries[i].key, i == 0);
    StatusCode status = WriteValue(out, *entries[i].value);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
  }
  out.Put('}');
  return StatusCode::Success;
}

StatusCode WriteElements(JsonOut& out, const Vector::Storage& list) {
  const Ptr* elements = list.data();
  size_t count = list.size();
  FetchFirst(elements, count);
  out.Put('[');
  for (size_t i = 0; i < count; ++i) {
    FetchAhead(elements, count, i);
    if (i != 0) out.Put(',');
    StatusCode status = WriteValue(out, *elements[i]);
    if (status != StatusCode::Success) {
      NV_TRACE_RETURN(status);
      return status;
    }
  }
  out.Put(']');
  return StatusCode::Success;
}

}  // namespace

StatusCode Map::AppendJson(std::string& out) const {
  JsonOut text(out);
  return WriteEntries(text, Entries());
}

StatusCode Vector::AppendJson(std::string& out) const {
  JsonOut text(out);
  return WriteElements(text, elements_);
}

StatusCode Map::WriteJson(std::string& out) const {
  std::string text;
  StatusCode status = AppendJson(text);
  if (status != StatusCode::Success) {
    NV_TRACE_RETURN(status);
    return status;
  }
  out = std::move(text);
  return StatusCode::Success;
}

std::string Map::ToJson() const {
  std::string text;
  if (WriteJson(text) != StatusCode::Success) text.clear();
  return text;
}

StatusCode Map::ToJsonBuffer(Buffer& out) const {
  std::string text;
  StatusCode status = AppendJson(text);
  if (status != StatusCode::Success) {
    NV_TRACE_RETURN(status);
    return status;
  }
  out.Assign(text.data(), text.size());
  return StatusCode::Success;
}

}  // namespace Value
