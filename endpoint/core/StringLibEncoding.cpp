#include <cstring>

#include "Encoding.h"
#include "Log.h"
#include "Memory.h"
#include "StringLib.h"
#include "Unicode.h"

namespace StringLib {

namespace {

constexpr struct EscapeTable {
  uint8_t value[256];
  constexpr EscapeTable() : value() {
    for (int c = 0; c < 0x20; ++c) value[c] = 5;
    for (int c : {0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x22, 0x5C}) value[c] = 1;
  }
} kEscape;

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t HasZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }
inline uint64_t HasByteBelow(uint64_t w, uint8_t n) { return (w - kOnes * n) & ~w & kHighs; }
inline uint64_t NeedsEscape(uint64_t w) {
  return HasByteBelow(w, 0x20) | HasZeroByte(w ^ (kOnes * 0x22)) | HasZeroByte(w ^ (kOnes * 0x5C));
}

// Leading bytes that JSON writes as they are.
size_t UnescapedRun(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (NeedsEscape(w)) break;
  }
  while (i < n && kEscape.value[p[i]] == 0) ++i;
  return i;
}

// Leading bytes that are ASCII and written as they are.
size_t PlainAsciiRun(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if ((w & kHighs) | NeedsEscape(w)) break;
  }
  while (i < n && p[i] < 0x80 && kEscape.value[p[i]] == 0) ++i;
  return i;
}

void AppendEscaped(std::string& out, const char* text, size_t length) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  size_t i = 0;
  while (i < length) {
    const size_t run = UnescapedRun(p + i, length - i);
    out.append(text + i, run);
    i += run;
    if (i == length) break;
    const uint8_t c = p[i++];
    out.push_back('\\');
    switch (c) {
      case 0x08: out.push_back('b'); break;
      case 0x09: out.push_back('t'); break;
      case 0x0A: out.push_back('n'); break;
      case 0x0C: out.push_back('f'); break;
      case 0x0D: out.push_back('r'); break;
      case 0x22: out.push_back('"'); break;
      case 0x5C: out.push_back('\\'); break;
      default: {
        const char escape[5] = {'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out.append(escape, 5);
      }
    }
  }
}

StatusCode EncodingFail(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

const uint8_t JsonEscapeLength[256] = {
#define E(i) kEscape.value[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};

bool IsPlainJsonAscii(const char* text, size_t length) {
  return text != nullptr && PlainAsciiRun(reinterpret_cast<const uint8_t*>(text), length) == length;
}

size_t JsonEscapeAdded(const char* text, size_t length) {
  if (text == nullptr) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  size_t sum = 0;
  size_t i = 0;
  while (i < length) {
    i += UnescapedRun(p + i, length - i);
    if (i < length) sum += kEscape.value[p[i++]];
  }
  return sum;
}

StatusCode HexEncode(const void* bytes, size_t length, std::string& out) {
  if (bytes == nullptr) return EncodingFail(StatusCode::InvalidParameter);
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string result(length * 2, '\0');
  for (size_t i = 0; i < length; ++i) {
    result[2 * i] = kHexDigits[p[i] >> 4];
    result[2 * i + 1] = kHexDigits[p[i] & 15];
  }
  out = std::move(result);
  return StatusCode::Success;
}

StatusCode Base64Encode(const void* bytes, size_t length, std::string& out) {
  char* text = nullptr;
  size_t textLength = 0;
  const StatusCode status = Encoding::Base64Encode(bytes, length, &text, &textLength);
  if (status != StatusCode::Success) return EncodingFail(status);
  if (textLength != 0) {
    out.reserve(textLength + 1);
    out.assign(text, textLength);
  }
  Memory::Free(text);
  return StatusCode::Success;
}

StatusCode Base64EncodeTo(std::string_view bytes, std::string& out) {
  return Base64Encode(bytes.data() != nullptr ? bytes.data() : "", bytes.size(), out);
}

StatusCode Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  const StatusCode status = encoding_base64_decode(text.data() != nullptr ? text.data() : "",
                                                   text.size(), &bytes, &length);
  if (status != StatusCode::Success) return EncodingFail(status);
  out.assign(bytes, bytes + length);
  Memory::Free(bytes);
  return StatusCode::Success;
}

StatusCode Base64DecodeToString(const char* text, size_t length, std::string& out) {
  if (text == nullptr) return EncodingFail(StatusCode::InvalidParameter);
  std::vector<uint8_t> bytes;
  const StatusCode status = Base64Decode(std::string_view(text, length), bytes);
  if (status != StatusCode::Success) return EncodingFail(status);
  out.assign(bytes.begin(), bytes.end());
  return StatusCode::Success;
}

void SanitizeUtf8(std::string& text) {
  auto* p = reinterpret_cast<uint8_t*>(text.data());
  const size_t length = text.size();
  size_t i = 0;
  while (i < length) {
    i += unicode_utf8_valid_length(p + i, length - i);
    if (i < length) p[i++] = '?';
  }
}

StatusCode SanitizeUtf8ForJson(const char* text, size_t length, std::string& out, bool& replaced,
                               bool& needsEscaping) {
  if (text == nullptr) {
    needsEscaping = false;
    return EncodingFail(StatusCode::InvalidParameter);
  }
  replaced = false;
  out.clear();
  if (length > out.max_size() / 2 - 1) {
    NV_LOG(LogInfo, "A string parsing error occurred");
    return EncodingFail(StatusCode::UnexpectedFailure);
  }
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  size_t sum = 0;
  size_t i = 0;
  while (i < length) {
    i += PlainAsciiRun(p + i, length - i);
    if (i == length || p[i] >= 0x80) break;
    sum += kEscape.value[p[i++]];
  }
  if (i == length) {
    out.assign(text, length);
    needsEscaping = sum != 0;
    return StatusCode::Success;
  }
  out.reserve(2 * length + 1);
  out.append(text, i);
  while (i < length) {
    const size_t run = PlainAsciiRun(p + i, length - i);
    out.append(text + i, run);
    i += run;
    if (i == length) break;
    const uint8_t c = p[i];
    if (c < 0x80) {
      sum += kEscape.value[c];
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t n = unicode_utf8_sequence_length(p + i, length - i);
    if (n != 0) {
      out.append(text + i, n);
      i += n;
      continue;
    }
    replaced = true;
    const char escape[4] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15]};
    out.append(escape, 4);
    ++i;
  }
  needsEscaping = replaced || sum != 0;
  return StatusCode::Success;
}

StatusCode EscapeJson(const char* text, size_t length, size_t added, std::string& out) {
  if (text == nullptr || text == out.data()) return EncodingFail(StatusCode::InvalidParameter);
  if (added == 0) {
    out.assign(text, length);
    return StatusCode::Success;
  }
  out.clear();
  out.reserve(length + added);
  AppendEscaped(out, text, length);
  return StatusCode::Success;
}

StatusCode EscapeJsonString(const std::string& in, std::string& out) {
  const StatusCode status = EscapeJson(in.data(), in.size(), JsonEscapeAdded(in.data(), in.size()), out);
  if (status != StatusCode::Success) return EncodingFail(status);
  return StatusCode::Success;
}

void AppendJsonEscaped(std::string& out, const char* text, size_t length, bool escape) {
  out.push_back('"');
  if (escape) {
    if (text == nullptr) {
      NV_TRACE_RETURN(StatusCode::InvalidParameter);
    } else {
      const size_t added = JsonEscapeAdded(text, length);
      if (added == 0) {
        out.append(text, length);
      } else {
        out.reserve(out.size() + length + added + 1);
        AppendEscaped(out, text, length);
      }
    }
  } else if (text != nullptr) {
    out.append(text, length);
  }
  out.push_back('"');
}

std::string WildcardToRegex(const std::string& pattern) {
  static const std::string kAnyOne = "([\r\n]|.)";
  std::string regex;
  regex.reserve(pattern.size() * 2 + 2);
  regex.push_back('^');
  for (const char c : pattern) {
    switch (c) {
      case '*':
        regex += kAnyOne;
        regex.push_back('*');
        break;
      case '?':
        regex += kAnyOne;
        break;
      case '.': case '[': case '/': case '{': case '(': case ')':
      case '\\': case '+': case '|': case '^': case '$':
        regex.push_back('\\');
        regex.push_back(c);
        break;
      default:
        regex.push_back(c);
    }
  }
  regex.push_back('$');
  NV_LOG(LogDebug, "Converted wildcard pattern [%s] to regex pattern [%s]", pattern.c_str(),
         regex.c_str());
  return regex;
}

}  // namespace StringLib
