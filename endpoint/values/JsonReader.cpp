#include <cfloat>
#include <charconv>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Buffer.h"
#include "JsonReader.h"
#include "Log.h"
#include "NodeArena.h"
#include "StringLib.h"
#include "Unicode.h"
#include "Value.h"

namespace Value {

namespace {

constexpr JsonTokenClass ClassOf(unsigned char byte) {
  switch (byte) {
    case '{': return JsonTokenClass::ObjectStart;
    case '}': return JsonTokenClass::ObjectEnd;
    case '[': return JsonTokenClass::ArrayStart;
    case ']': return JsonTokenClass::ArrayEnd;
    case '"': return JsonTokenClass::String;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return JsonTokenClass::Number;
    case 't': return JsonTokenClass::True;
    case 'f': return JsonTokenClass::False;
    case 'n': return JsonTokenClass::Null;
    case ',': return JsonTokenClass::Comma;
    case ':': return JsonTokenClass::Colon;
    case '\t': case '\n': case '\r': case ' ': return JsonTokenClass::Whitespace;
    default: return JsonTokenClass::Invalid;
  }
}

struct TokenTable {
  JsonTokenClass classes[256];
  constexpr TokenTable() : classes() {
    for (int i = 0; i < 256; ++i) classes[i] = ClassOf(static_cast<unsigned char>(i));
  }
};
constexpr TokenTable kTokens;

StatusCode Invalid() {
  NV_TRACE_RETURN(StatusCode::InvalidInput);
  return StatusCode::InvalidInput;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
StatusCode CheckUtf8(const char* text, size_t length) {
  if (unicode_utf8_valid_length(reinterpret_cast<const uint8_t*>(text), length) != length)
    return Invalid();
  return StatusCode::Success;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether eight bytes may hold a quote, a backslash or a byte below 0x20; a few other bytes
// answer yes as well and are then looked at one by one.
inline bool MayEndRun(uint64_t w) {
  auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  return ((w - kOnes * 0x20) & ~w & kHighs) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
}

void AppendCodePoint(std::string& out, uint32_t codePoint) {
  uint8_t bytes[8];
  uint8_t* data = bytes;
  size_t used = 0;
  size_t capacity = sizeof bytes;
  if (unicode_encode_utf8(&data, &used, &capacity, codePoint, false) == StatusCode::Success)
    out.append(reinterpret_cast<const char*>(bytes), used);
}

}  // namespace

JsonTokenClass JsonDeserializer::SkipWhiteSpace() {
  while (position_ < length_) {
    JsonTokenClass token = kTokens.classes[static_cast<uint8_t>(text_[position_])];
    if (token != JsonTokenClass::Whitespace) return token;
    ++position_;
  }
  return JsonTokenClass::End;
}

inline JsonTokenClass JsonDeserializer::PeekToken() {
  if (position_ < length_) {
    JsonTokenClass token = kTokens.classes[static_cast<uint8_t>(text_[position_])];
    if (token != JsonTokenClass::Whitespace) return token;
  }
  return SkipWhiteSpace();
}

StatusCode JsonDeserializer::ExpectLiteral(const char* literal, size_t length) {
  if (length_ - position_ < length || memcmp(text_ + position_, literal, length) != 0) return Invalid();
  position_ += length;
  return StatusCode::Success;
}

template <typename T, typename... Args>
Ptr JsonDeserializer::Make(Args&&... args) {
  return std::allocate_shared<T>(ArenaAllocator<T>(arena_), std::forward<Args>(args)...);
}

Ptr JsonDeserializer::MakeMap(EntryTable*& table) {
  auto map = std::allocate_shared<Map>(ArenaAllocator<Map>(arena_));
  map->table_ = std::allocate_shared<EntryTable>(ArenaAllocator<EntryTable>(arena_));
  table = map->table_.get();
  return map;
}

// JSON's own grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
StatusCode JsonDeserializer::ReadNumber(JsonNumber& out) {
  const char* start = text_ + position_;
  const char* end = text_ + length_;
  const char* p = start;
  bool negative = *p == '-';
  if (negative) ++p;
  if (p == end || !IsDigit(*p)) return Invalid();
  if (*p == '0') {
    ++p;
    if (p < end && (IsDigit(*p) || *p == 'x' || *p == 'X')) return Invalid();
  } else {
    while (p < end && IsDigit(*p)) ++p;
  }
  bool fractional = false;
  if (p < end && *p == '.') {
    fractional = true;
    ++p;
    if (p == end || !IsDigit(*p)) return Invalid();
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    fractional = true;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return Invalid();
    while (p < end && IsDigit(*p)) ++p;
  }
  int length = static_cast<int>(p - start);
  JsonNumber number;
  if (fractional) {
    double value = 0;
    auto result = std::from_chars(start, p, value);
    // Subnormals are doubles too: the writer emits them and stored documents must read back.
    if (result.ec != std::errc()) {
      // Beyond even the long-double range is plain bad input; between the two ranges the
      // number is worth a message.
      long double wide = 0;
      if (std::from_chars(start, p, wide).ec != std::errc()) return Invalid();
      if (wide < 0 && wide > -static_cast<long double>(DBL_MIN)) {
        value = static_cast<double>(wide);
      } else {
        NV_LOG(LogError, "Number is too large or too negative or too small(%.*s)", length, start);
        return Invalid();
      }
    }
    number.value.d = value;
  } else if (negative && !(p - start == 2 && start[1] == '0')) {
    int64_t value = 0;
    if (std::from_chars(start, p, value).ec != std::errc()) {
      NV_LOG(LogError, "Full precision assumption violated.");
      return Invalid();
    }
    number.value.s = value;
    number.isInteger = true;
    number.isSigned = true;
  } else {
    uint64_t value = 0;
    if (std::from_chars(negative ? start + 1 : start, p, value).ec != std::errc()) {
      NV_LOG(LogError, "Full precision assumption violated.");
      return Invalid();
    }
    number.value.u = value;
    number.isInteger = true;
  }
  position_ = static_cast<size_t>(p - text_);
  out = number;
  return StatusCode::Success;
}

// Inlined so that the span stays in registers.
__attribute__((always_inline)) inline StatusCode JsonDeserializer::ReadString(std::string_view& span, bool& decoded,
                                                                           bool& control) {
  const char* start = text_ + position_ + 1;
  const char* end = text_ + length_;
  const char* p = start;
  control = false;
  decoded = false;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: the first quote, backslash or byte below 0x20 exactly.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below = _mm_set1_epi8(0x1f);
    // A padded text ends in NUL bytes, which stop the search at its end at the latest.
    bool found = false;
    while (padded_ || end - p >= 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                  _mm_cmpeq_epi8(_mm_max_epu8(bytes, below), below));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask != 0) {
        p += __builtin_ctz(mask);
        found = true;
        break;
      }
      p += 16;
    }
    // Otherwise what is left is shorter than sixteen bytes.
    if (!found)
#endif
      while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        if (MayEndRun(word)) break;
        p += 8;
      }
    if (p == end) return Invalid();
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c == '\\') {
      decoded = true;
      StatusCode status = DecodeEscapes(start, p);
      if (status != StatusCode::Success) return status;
      span = decoded_;
      control = StringLib::JsonEscapeAdded(decoded_.data(), decoded_.size()) != 0;
      return status;
    }
    if (c < 0x20) control = true;
    ++p;
  }
  span = std::string_view(start, static_cast<size_t>(p - start));
  position_ = static_cast<size_t>(p - text_) + 1;
  return StatusCode::Success;
}

// The rest of a string from its first backslash on, decoded into decoded_.
StatusCode JsonDeserializer::DecodeEscapes(const char* start, const char* at) {
  std::string& out = decoded_;
  out.assign(start, at);
  position_ = static_cast<size_t>(at - text_);
  for (;;) {
    const char* from = text_ + position_;
    size_t left = length_ - position_;
    const char* quote = static_cast<const char*>(memchr(from, '"', left));
    if (quote == nullptr) return Invalid();
    const char* backslash = static_cast<const char*>(memchr(from, '\\', quote - from));
    if (backslash == nullptr) {
      out.append(from, quote);
      position_ = static_cast<size_t>(quote - text_) + 1;
      return StatusCode::Success;
    }
    out.append(from, backslash);
    position_ = static_cast<size_t>(backslash - text_) + 1;
    if (position_ >= length_) return Invalid();
    char escape = text_[position_++];
    switch (escape) {
      case '"': case '/': case '\\': out.push_back(escape); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t unit = 0;
        if (ReadHexUnit(unit) != StatusCode::Success) return Invalid();
        // A surrogate pair is one character; a lone half is not text and becomes U+FFFD.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          size_t mark = position_;
          if (length_ - position_ >= 6 && text_[position_] == '\\' &&
              text_[position_ + 1] == 'u') {
            position_ += 2;
            if (ReadHexUnit(low) == StatusCode::Success && low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              position_ = mark;
              unit = 0xFFFD;
            }
          } else {
            unit = 0xFFFD;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          unit = 0xFFFD;
        }
        AppendCodePoint(out, unit);
        break;
      }
      default: {
        // The whole character goes, not just its first byte: the text stays valid UTF-8.
        size_t escaped = position_ - 1;
        size_t length = unicode_utf8_sequence_length(
            reinterpret_cast<const uint8_t*>(text_) + escaped, length_ - escaped);
        if (length > 1) position_ = escaped + length;
        break;
      }
    }
  }
}

StatusCode JsonDeserializer::ReadHexUnit(uint32_t& out) {
  if (length_ - position_ < 4) return Invalid();
  uint32_t value = 0;
  if (StringLib::ParseHexUInt32(text_ + position_, 4, &value) != StatusCode::Success)
    return Invalid();
  position_ += 4;
  out = value;
  return StatusCode::Success;
}

// The whole text was checked to be UTF-8 before reading, and decoding keeps it so: strings need
// no check of their own.
StatusCode JsonDeserializer::ReadStringValue(Ptr& out) {
  std::string_view span;
  bool decoded = false;
  bool control = false;
  StatusCode status = ReadString(span, decoded, control);
  if (status != StatusCode::Success) return status;
  if (view_ && !decoded) {
    // The text lives in the arena, and so does the value: the view needs no owner of its own.
    TextView borrowed;
    borrowed.data = span.data();
    borrowed.length = span.size();
    out = Make<String>(borrowed, control);
  } else {
    out = Make<String>(std::string(span), control);
  }
  return StatusCode::Success;
}

StatusCode JsonDeserializer::ReadNumberValue(Ptr& out) {
  JsonNumber number;
  StatusCode status = ReadNumber(number);
  if (status != StatusCode::Success) return status;
  if (!number.isInteger) {
    out = Make<Double>(number.value.d);
  } else if (number.isSigned) {
    out = Make<S64>(number.value.s);
  } else {
    out = Make<U64>(number.value.u);
  }
  return StatusCode::Success;
}

// Any value but a list.
StatusCode JsonDeserializer::ReadScalar(JsonTokenClass token, Ptr& out) {
  StatusCode status = StatusCode::Success;
  switch (token) {
    case JsonTokenClass::ObjectStart: {
      EntryTable* table = nullptr;
      Ptr map = MakeMap(table);
      status = ReadObject(*table, false);
      if (status == StatusCode::Success) out = std::move(map);
      return status;
    }
    case JsonTokenClass::String:
      return ReadStringValue(out);
    case JsonTokenClass::Number:
      return ReadNumberValue(out);
    case JsonTokenClass::True:
      status = ExpectLiteral("true", 4);
      if (status == StatusCode::Success) out = Make<Bool>(true);
      return status;
    case JsonTokenClass::False:
      status = ExpectLiteral("false", 5);
      if (status == StatusCode::Success) out = Make<Bool>(false);
      return status;
    case JsonTokenClass::Null:
      status = ExpectLiteral("null", 4);
      if (status == StatusCode::Success) out = Make<Null>();
      return status;
    default:
      return Invalid();
  }
}

StatusCode JsonDeserializer::ReadArray(Ptr& out) {
  ++position_;
  size_t first = elements_.size();
  StatusCode status = StatusCode::Success;
  if (PeekToken() == JsonTokenClass::ArrayEnd) {
    ++position_;
  } else {
    for (;;) {
      Ptr element;
      // Lists of lists are refused: ReadScalar takes no list.
      status = ReadScalar(PeekToken(), element);
      if (status != StatusCode::Success) break;
      elements_.push_back(std::move(element));
      JsonTokenClass next = PeekToken();
      if (next == JsonTokenClass::ArrayEnd) {
        ++position_;
        break;
      }
      if (next != JsonTokenClass::Comma) {
        status = Invalid();
        break;
      }
      ++position_;
    }
  }
  if (status == StatusCode::Success || elements_.size() > first) {
    auto list = std::allocate_shared<Vector>(ArenaAllocator<Vector>(arena_));
    if (elements_.size() > first) {
      TableAllocator<Ptr> placing;
      placing.Place(arena_);
      Vector::Storage elements(placing);
      elements.reserve(elements_.size() - first);
      for (size_t i = first; i < elements_.size(); ++i) elements.push_back(std::move(elements_[i]));
      list->Elements() = std::move(elements);
    }
    out = std::move(list);
  }
  elements_.resize(first);
  return status;
}

StatusCode JsonDeserializer::ReadMembers() {
  for (;;) {
    if (PeekToken() != JsonTokenClass::String) return Invalid();
    std::string_view span;
    bool decoded = false;
    bool control = false;
    StatusCode status = ReadString(span, decoded, control);
    if (status != StatusCode::Success) return status;
    if (PeekToken() != JsonTokenClass::Colon) return Invalid();
    ++position_;
    // A decoded key would be overwritten by the next one: it is kept in the arena.
    if (decoded && !span.empty()) {
      char* copy = arena_->TakeBytes(span.size());
      memcpy(copy, span.data(), span.size());
      span = std::string_view(copy, span.size());
    }
    // Nested values read meanwhile stack up behind the key.
    size_t at = members_.size();
    members_.push_back(Member{span, nullptr});
    Ptr value;
    JsonTokenClass token = PeekToken();
    if (token == JsonTokenClass::ArrayStart) {
      status = ReadArray(value);
    } else {
      status = ReadScalar(token, value);
    }
    // What a failed list read before the failure is kept, as for the members before it.
    if (value) {
      members_[at].value = std::move(value);
    } else {
      members_.resize(at);
    }
    if (status != StatusCode::Success) return status;
    JsonTokenClass next = PeekToken();
    if (next == JsonTokenClass::ObjectEnd) {
      ++position_;
      return StatusCode::Success;
    }
    if (next != JsonTokenClass::Comma) return Invalid();
    ++position_;
  }
}

// Members in strictly rising key order into an empty table, the usual case, are moved in as
// they are. Otherwise they are stored one by one: a later member replaces an earlier one of
// the same key, except that lists under one key add up, and a list after some other value
// replaces it only when empty.
StatusCode JsonDeserializer::StoreMembers(EntryTable& table, size_t first) {
  size_t count = members_.size() - first;
  bool rising = table.empty();
  for (size_t i = first + 1; rising && i < members_.size(); ++i) {
    std::string_view before = members_[i - 1].key;
    std::string_view after = members_[i].key;
    // Keys mostly differ in their first byte.
    if (!before.empty() && !after.empty() && before[0] != after[0]) {
      rising = static_cast<unsigned char>(before[0]) < static_cast<unsigned char>(after[0]);
    } else {
      rising = before < after;
    }
  }
  if (rising) {
    table.ReserveIn(arena_, count);
    for (size_t i = first; i < members_.size(); ++i) {
      // The key is made where the entry lies.
      table.entries_.emplace_back(members_[i].key, std::move(members_[i].value));
    }
    return StatusCode::Success;
  }
  for (size_t i = first; i < members_.size(); ++i) {
    Member& member = members_[i];
    Ptr* existing = member.value->GetType() == Type::Vector ? table.Find(member.key) : nullptr;
    if (existing == nullptr) {
      table.Set(member.key, std::move(member.value));
      continue;
    }
    auto& incoming = static_cast<Vector&>(*member.value).Elements();
    if ((*existing)->GetType() == Type::Vector) {
      auto& elements = static_cast<Vector&>(**existing).Elements();
      for (auto& element : incoming) elements.push_back(std::move(element));
    } else if (incoming.empty()) {
      *existing = std::move(member.value);
    } else {
      NV_TRACE_RETURN(StatusCode::InvalidType);
      return StatusCode::InvalidType;
    }
  }
  return StatusCode::Success;
}

StatusCode JsonDeserializer::ReadObject(EntryTable& table, bool keepPartial) {
  if (depth_ >= kJsonMaxDepth) {
    NV_TRACE_RETURN(StatusCode::RecursionLimit);
    return StatusCode::RecursionLimit;
  }
  ++position_;
  if (PeekToken() == JsonTokenClass::ObjectEnd) {
    ++position_;
    return StatusCode::Success;
  }
  ++depth_;
  size_t first = members_.size();
  StatusCode status = ReadMembers();
  --depth_;
  if (status == StatusCode::Success || keepPartial) {
    StatusCode stored = StoreMembers(table, first);
    if (status == StatusCode::Success) status = stored;
  }
  members_.resize(first);
  return status;
}

namespace {

// Zero bytes after a copied text, so that it can be read sixteen bytes at a time.
constexpr size_t kPadding = 16;

// The values of a document take several times the room of its text, and the share varies with
// its shape: blocks of the text's length keep what is left unused below that length.
size_t FirstBlock(size_t length, bool view) { return (view ? length + kPadding : 0) + length; }

// Copies the text and tells whether it is all ASCII, which is then valid UTF-8 without a look.
bool CopyNotingAscii(char* to, const char* from, size_t length) {
  size_t i = 0;
  uint8_t high = 0;
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= length; i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    seen = _mm_or_si128(seen, bytes);
  }
  if (_mm_movemask_epi8(seen) != 0) high = 0x80;
#endif
  for (; i < length; ++i) {
    to[i] = from[i];
    high |= static_cast<uint8_t>(from[i]);
  }
  return (high & 0x80) == 0;
}

// The reader's hold on its arena ends however the reading ends.
struct ArenaHold {
  NodeArena* arena;
  ~ArenaHold() { arena->Release(); }
};

}  // namespace

StatusCode JsonDeserializer::Parse(const char* text, size_t length, Map& target, bool view) {
  try {
    length = strnlen(text, length);
    if (length == 0) return Invalid();
    if (length > kJsonMaxTextSize) {
      NV_TRACE_RETURN(StatusCode::TooBig);
      return StatusCode::TooBig;
    }
    ArenaHold hold{NodeArena::Create(FirstBlock(length, view), length)};
    // Views need a copy that outlives the caller's text; it lives as long as the values.
    if (view) {
      char* copy = hold.arena->TakeBytes(length + kPadding);
      bool ascii = CopyNotingAscii(copy, text, length);
      memset(copy + length, 0, kPadding);
      text = copy;
      if (!ascii && CheckUtf8(text, length) != StatusCode::Success) return Invalid();
    } else if (CheckUtf8(text, length) != StatusCode::Success) {
      return Invalid();
    }
    JsonDeserializer reader(text, length, hold.arena, view);
    reader.padded_ = view;
    // Enough for the usual nesting without growing.
    reader.members_.reserve(64);
    reader.elements_.reserve(32);
    if (reader.PeekToken() != JsonTokenClass::ObjectStart) return Invalid();
    target.Clear();
    StatusCode status = reader.ReadObject(target.Table(), true);
    if (status != StatusCode::Success) return status;
    // Text after the object is refused: it is either damage or a second document.
    if (reader.PeekToken() != JsonTokenClass::End) return Invalid();
    return StatusCode::Success;
  } catch (const std::bad_alloc&) {
    NV_TRACE_RETURN(StatusCode::OutOfMemory);
    return StatusCode::OutOfMemory;
  } catch (...) {
    NV_TRACE_RETURN(StatusCode::UnknownExceptionOccurred);
    return StatusCode::UnknownExceptionOccurred;
  }
}

StatusCode Map::ParseJsonBytes(const char* text, size_t length, bool view) {
  if (text == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  StatusCode status = JsonDeserializer::Parse(text, length, *this, view);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

StatusCode Map::ParseJson(const std::string& text, bool view) {
  return ParseJsonBytes(text.data(), text.size(), view);
}

StatusCode Map::ParseJsonCString(const char* text, bool view) {
  return ParseJsonBytes(text, text == nullptr ? 0 : strlen(text), view);
}

StatusCode Map::ParseJsonBuffer(const Buffer& text, bool view) {
  return ParseJsonBytes(reinterpret_cast<const char*>(text.GetData()), text.GetSize(), view);
}

}  // namespace Value
