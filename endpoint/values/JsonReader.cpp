#include <cfloat>
#include <charconv>
#include <cstring>
#include <new>

#include "Buffer.h"
#include "JsonReader.h"
#include "Log.h"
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

void AppendCodePoint(std::string& out, uint32_t codePoint) {
  uint8_t bytes[8];
  uint8_t* data = bytes;
  size_t used = 0;
  size_t capacity = sizeof bytes;
  if (unicode_encode_utf8(&data, &used, &capacity, codePoint, false) == StatusCode::Success)
    out.append(reinterpret_cast<const char*>(bytes), used);
}

}  // namespace

JsonTokenClass JsonDeserializer::PeekToken() {
  while (position_ < length_) {
    JsonTokenClass token = kTokens.classes[static_cast<uint8_t>(text_[position_])];
    if (token != JsonTokenClass::Whitespace) return token;
    ++position_;
  }
  return JsonTokenClass::End;
}

StatusCode JsonDeserializer::ReadByte(char& out) {
  if (position_ >= length_) return Invalid();
  out = text_[position_++];
  return StatusCode::Success;
}

StatusCode JsonDeserializer::ExpectLiteral(const char* literal, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = 0;
    if (ReadByte(c) != StatusCode::Success || c != literal[i]) return Invalid();
  }
  return StatusCode::Success;
}

StatusCode JsonDeserializer::ReadTrue(bool& out) {
  if (PeekToken() != JsonTokenClass::True) return StatusCode::UnexpectedFailure;
  StatusCode status = ExpectLiteral("true", 4);
  if (status == StatusCode::Success) out = true;
  return status;
}

StatusCode JsonDeserializer::ReadNull() {
  if (PeekToken() != JsonTokenClass::Null) return StatusCode::UnexpectedFailure;
  return ExpectLiteral("null", 4);
}

StatusCode JsonDeserializer::ReadBool(bool& out) {
  JsonTokenClass token = PeekToken();
  if (token == JsonTokenClass::True) return ReadTrue(out);
  if (token != JsonTokenClass::False) return StatusCode::UnexpectedFailure;
  StatusCode status = ExpectLiteral("false", 5);
  if (status == StatusCode::Success) out = false;
  return status;
}

// JSON's own grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
StatusCode JsonDeserializer::ReadNumber(JsonNumber* out) {
  if (PeekToken() != JsonTokenClass::Number) return Invalid();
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
    bool outside = result.ec != std::errc() || (value > 0 && value < DBL_MIN);
    if (outside) {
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
  if (out != nullptr) *out = number;
  return StatusCode::Success;
}

StatusCode JsonDeserializer::ReadString(std::string& out, TextView* view) {
  if (PeekToken() != JsonTokenClass::String) return Invalid();
  ++position_;
  out.clear();
  for (;;) {
    const char* from = text_ + position_;
    size_t left = length_ - position_;
    const char* quote = static_cast<const char*>(memchr(from, '"', left));
    if (quote == nullptr) {
      out.clear();
      return Invalid();
    }
    const char* backslash = static_cast<const char*>(memchr(from, '\\', quote - from));
    if (backslash == nullptr) {
      if (out.empty() && view != nullptr) {
        view->owner = owner_;
        view->data = from;
        view->length = static_cast<size_t>(quote - from);
      } else {
        out.append(from, quote);
      }
      position_ = static_cast<size_t>(quote - text_) + 1;
      return StatusCode::Success;
    }
    out.append(from, backslash);
    position_ = static_cast<size_t>(backslash - text_) + 1;
    char escape = 0;
    if (ReadByte(escape) != StatusCode::Success) {
      out.clear();
      return Invalid();
    }
    switch (escape) {
      case '"': case '/': case '\\': out.push_back(escape); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        uint32_t unit = 0;
        if (ReadHexUnit(unit) != StatusCode::Success) {
          out.clear();
          return Invalid();
        }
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
        size_t at = position_ - 1;
        size_t length = unicode_utf8_sequence_length(
            reinterpret_cast<const uint8_t*>(text_) + at, length_ - at);
        if (length > 1) position_ = at + length;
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

StatusCode JsonDeserializer::StoreNumber(Map& map, std::string_view key, bool append) {
  JsonNumber number;
  StatusCode status = ReadNumber(&number);
  if (status != StatusCode::Success) return status;
  if (!number.isInteger)
    return append ? map.AppendDouble(key, number.value.d) : map.SetDouble(key, number.value.d);
  if (number.isSigned)
    return append ? map.AppendS64(key, number.value.s) : map.SetS64(key, number.value.s);
  return append ? map.AppendU64(key, number.value.u) : map.SetU64(key, number.value.u);
}

StatusCode JsonDeserializer::ReadArray(Map& map, std::string_view key, bool view) {
  ++position_;
  if (PeekToken() == JsonTokenClass::ArrayEnd) {
    ++position_;
    return map.AddVector(key);
  }
  for (;;) {
    StatusCode status = StatusCode::Success;
    switch (PeekToken()) {
      case JsonTokenClass::ObjectStart: {
        Map element;
        status = ReadObject(element, view);
        if (status != StatusCode::Success) return status;
        status = map.AppendMap(key, element);
        break;
      }
      case JsonTokenClass::String: {
        std::string text;
        TextView borrowed;
        status = ReadString(text, view ? &borrowed : nullptr);
        if (status != StatusCode::Success) return status;
        if (borrowed.data == nullptr) {
          status = map.AppendStringMove(key, std::move(text));
        } else {
          status = map.AppendStringFromView(key, borrowed);
        }
        break;
      }
      case JsonTokenClass::Number:
        status = StoreNumber(map, key, true);
        break;
      case JsonTokenClass::True:
      case JsonTokenClass::False: {
        bool value = false;
        status = ReadBool(value);
        if (status == StatusCode::Success) status = map.AppendBool(key, value);
        break;
      }
      case JsonTokenClass::Null:
        status = ReadNull();
        if (status == StatusCode::Success) status = map.AppendNull(key);
        break;
      default:
        return Invalid();
    }
    if (status != StatusCode::Success) return status;
    JsonTokenClass next = PeekToken();
    if (next == JsonTokenClass::ArrayEnd) {
      ++position_;
      return map.AddVector(key);
    }
    if (next != JsonTokenClass::Comma) return Invalid();
    ++position_;
  }
}

StatusCode JsonDeserializer::ReadObject(Map& map, bool view) {
  if (PeekToken() != JsonTokenClass::ObjectStart) return StatusCode::UnexpectedFailure;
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
  StatusCode status = ReadMembers(map, view);
  --depth_;
  return status;
}

StatusCode JsonDeserializer::ReadMembers(Map& map, bool view) {
  std::string key;
  for (;;) {
    if (PeekToken() != JsonTokenClass::String) return Invalid();
    StatusCode status = ReadString(key, nullptr);
    if (status != StatusCode::Success) return status;
    if (PeekToken() != JsonTokenClass::Colon) return Invalid();
    ++position_;
    switch (PeekToken()) {
      case JsonTokenClass::ObjectStart: {
        Map inner;
        status = ReadObject(inner, view);
        if (status == StatusCode::Success) status = map.SetMap(key, inner);
        break;
      }
      case JsonTokenClass::ArrayStart:
        status = ReadArray(map, key, view);
        break;
      case JsonTokenClass::String: {
        std::string text;
        TextView borrowed;
        status = ReadString(text, view ? &borrowed : nullptr);
        if (status != StatusCode::Success) break;
        status = borrowed.data != nullptr ? map.SetStringFromView(key, borrowed)
                                          : map.SetStringMove(key, std::move(text));
        break;
      }
      case JsonTokenClass::Number:
        status = StoreNumber(map, key, false);
        break;
      case JsonTokenClass::True:
      case JsonTokenClass::False: {
        bool value = false;
        status = ReadBool(value);
        if (status == StatusCode::Success) status = map.SetBool(key, value);
        break;
      }
      case JsonTokenClass::Null:
        status = ReadNull();
        if (status == StatusCode::Success) status = map.SetNull(key);
        break;
      default:
        return Invalid();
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

StatusCode JsonDeserializer::Parse(const char* text, size_t length, Map& target, bool view) {
  try {
    length = strnlen(text, length);
    if (length == 0) return Invalid();
    if (length > kJsonMaxTextSize) {
      NV_TRACE_RETURN(StatusCode::TooBig);
      return StatusCode::TooBig;
    }
    StatusCode status = CheckUtf8(text, length);
    if (status != StatusCode::Success) return status;
    // Views need a holder that outlives the caller's text; copies do not.
    std::shared_ptr<const std::string> owner;
    if (view) {
      owner = std::make_shared<const std::string>(text, length);
      text = owner->data();
    }
    JsonDeserializer reader(text, length, std::move(owner));
    if (reader.PeekToken() != JsonTokenClass::ObjectStart) return Invalid();
    target.Clear();
    status = reader.ReadObject(target, view);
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
