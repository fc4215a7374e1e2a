#include "StringLib.h"

#include <arpa/inet.h>
#include <wordexp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "StringTo.h"

namespace StringLib {

namespace {

StatusCode Fail(StatusCode status) {
  NV_TRACE_RETURN(status);
  return status;
}

}  // namespace

char* VFormatNew(const char* format, va_list args) {
  if (format == nullptr) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return nullptr;
  }
  va_list measure;
  va_copy(measure, args);
  char probe[1];
  const int length = vsnprintf(probe, sizeof probe, format, measure);
  va_end(measure);
  if (length < 0) {
    NV_TRACE_RETURN(StatusCode::ExternalFailure);
    return nullptr;
  }
  auto* text = static_cast<char*>(calloc(static_cast<size_t>(length) + 2, 1));
  if (text == nullptr) {
    NV_TRACE_RETURN(StatusCode::OutOfMemory);
    return nullptr;
  }
  va_list write;
  va_copy(write, args);
  const int written = vsnprintf(text, static_cast<size_t>(length) + 1, format, write);
  va_end(write);
  if (written != length) {
    free(text);
    NV_TRACE_RETURN(StatusCode::ExternalFailure);
    return nullptr;
  }
  return text;
}

char* FormatNew(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = VFormatNew(format, args);
  va_end(args);
  if (text == nullptr) NV_TRACE_RETURN(StatusCode::ExternalFailure);
  return text;
}

std::string& VFormatToString(std::string& destination, const char* format, va_list args) {
  constexpr size_t kFirst = 32;
  destination.assign(kFirst, '\0');
  va_list first;
  va_copy(first, args);
  const int length = vsnprintf(destination.data(), kFirst, format, first);
  va_end(first);
  if (length < 0) {
    destination.clear();
    NV_TRACE_RETURN(StatusCode::ExternalFailure);
    return destination;
  }
  if (static_cast<size_t>(length) < kFirst) {
    destination.resize(static_cast<size_t>(length));
    return destination;
  }
  destination.resize(static_cast<size_t>(length) + 1);
  va_list second;
  va_copy(second, args);
  const int again = vsnprintf(destination.data(), destination.size(), format, second);
  va_end(second);
  if (again != length) NV_TRACE_RETURN(StatusCode::ExternalFailure);
  destination.resize(static_cast<size_t>(length));
  return destination;
}

StatusCode Format(std::string& destination, const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  VFormatToString(text, format, args);
  va_end(args);
  destination = std::move(text);
  return StatusCode::Success;
}

std::string FormatToString(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  VFormatToString(text, format, args);
  va_end(args);
  return text;
}

StatusCode Split(const std::string& text, char delimiter, std::vector<std::string>& pieces) {
  if (text.empty()) return Fail(StatusCode::InvalidInput);
  if (text.find(delimiter) == std::string::npos) return Fail(StatusCode::InvalidFormat);
  pieces.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) pieces.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return StatusCode::Success;
}

StatusCode SplitIfContains(const std::string& text, char delimiter,
                           std::vector<std::string>& pieces) {
  if (text.empty()) {
    pieces.clear();
    return StatusCode::Success;
  }
  if (text.find(delimiter) != std::string::npos) {
    const StatusCode status = Split(text, delimiter, pieces);
    if (status != StatusCode::Success) return Fail(status);
    return StatusCode::Success;
  }
  pieces.clear();
  pieces.push_back(text);
  return StatusCode::Success;
}

Tokenizer::Tokenizer(const char* text) {
  if (text == nullptr) {
    position_ = 1;
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return;
  }
  text_ = text;
  length_ = text_.size();
}

char* Tokenizer::Next(const char* delimiter) {
  if (position_ > length_) return nullptr;
  char* token = text_.data() + position_;
  if (delimiter == nullptr || *delimiter == '\0') {
    NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
    return token;
  }
  const size_t width = strlen(delimiter);
  const size_t found = text_.find(delimiter, position_, width);
  if (found == std::string::npos) {
    position_ = length_ + 1;
  } else {
    memset(text_.data() + found, 0, width);
    position_ = found + width;
  }
  return token;
}

char* Tokenizer::NextAtDot() { return Next("."); }

bool StartsWith(const char* text, size_t textLength, const char* prefix, size_t prefixLength) {
  if (text == nullptr || prefix == nullptr || textLength == 0 || prefixLength == 0) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return false;
  }
  return textLength >= prefixLength && memcmp(text, prefix, prefixLength) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void ToLowerInPlace(std::string& text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

std::string ReplaceNonAscii(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) > 0x7f) c = '?';
  }
  return text;
}

StatusCode Trim(char* text, bool trimLeading) {
  if (text == nullptr) return Fail(StatusCode::InvalidParameter);
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  size_t length = strlen(text);
  while (length > 0 && blank(text[length - 1])) --length;
  text[length] = '\0';
  if (trimLeading) {
    size_t first = 0;
    while (first < length && blank(text[first])) ++first;
    if (first > 0) memmove(text, text + first, length - first + 1);
  }
  return StatusCode::Success;
}

StatusCode ParseUInt16(const char* text, size_t length, uint16_t* value) {
  if (text == nullptr || length == 0) return Fail(StatusCode::InvalidParameter);
  uint64_t wide = 0;
  const StatusCode status = string_to_u64(text, length, &wide);
  if (status != StatusCode::Success) return Fail(status);
  if (wide > UINT16_MAX) return Fail(StatusCode::Overflow);
  if (value != nullptr) *value = static_cast<uint16_t>(wide);
  return StatusCode::Success;
}

StatusCode ParseInt32(const char* text, size_t length, int32_t* value) {
  if (text == nullptr || value == nullptr || length == 0) return Fail(StatusCode::InvalidParameter);
  int64_t wide = 0;
  const StatusCode status = string_to_s64(text, length, &wide);
  if (status != StatusCode::Success) return Fail(status);
  if (wide < INT32_MIN || wide > INT32_MAX) return Fail(StatusCode::Overflow);
  *value = static_cast<int32_t>(wide);
  return StatusCode::Success;
}

StatusCode ParseHexUInt32(const char* text, size_t length, uint32_t* value) {
  if (text == nullptr || value == nullptr || length == 0) return Fail(StatusCode::InvalidParameter);
  uint64_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    uint64_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint64_t>(c - 'A' + 10);
    else
      return Fail(StatusCode::InvalidInput);
    if (result > 0x0fffffffffffffffull) return Fail(StatusCode::Overflow);
    result = result << 4 | digit;
  }
  if (result > UINT32_MAX) return Fail(StatusCode::Overflow);
  *value = static_cast<uint32_t>(result);
  return StatusCode::Success;
}

namespace {

// Four dot-separated parts, each "0" or digits without a leading zero.
bool IsDottedQuad(const char* text) {
  int parts = 0;
  const char* p = text;
  while (true) {
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    ++parts;
    if (*p == '\0') return parts == 4;
    if (*p != '.' || parts == 4) return false;
    ++p;
  }
}

}  // namespace

StatusCode ParseIPv4(const char* text, size_t length, uint32_t* address) {
  if (text == nullptr || address == nullptr) return Fail(StatusCode::InvalidParameter);
  char copy[16] = {};
  if (length >= sizeof copy) return Fail(StatusCode::InvalidInput);
  memcpy(copy, text, length);
  if (!IsDottedQuad(copy)) return Fail(StatusCode::NotFound);
  in_addr parsed{};
  if (inet_pton(AF_INET, copy, &parsed) != 1) return Fail(StatusCode::InvalidInput);
  *address = parsed.s_addr;
  return StatusCode::Success;
}

StatusCode ParseIPv6(const char* text, size_t length, uint8_t address[16]) {
  if (text == nullptr || address == nullptr) return Fail(StatusCode::InvalidParameter);
  char copy[40] = {};
  if (length >= sizeof copy) return Fail(StatusCode::InvalidInput);
  memcpy(copy, text, length);
  in6_addr parsed{};
  if (inet_pton(AF_INET6, copy, &parsed) != 1) return Fail(StatusCode::ExternalFailure);
  memcpy(address, &parsed, 16);
  return StatusCode::Success;
}

StatusCode Ipv4ToString(uint32_t address, char* buffer, size_t size) {
  if (buffer == nullptr || size < INET_ADDRSTRLEN) return Fail(StatusCode::InvalidParameter);
  in_addr value{};
  value.s_addr = address;
  if (inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(size)) == nullptr)
    return Fail(StatusCode::ExternalFailure);
  return StatusCode::Success;
}

StatusCode ExpandWord(const std::string& text, std::string& out) {
  if (text.empty()) return Fail(StatusCode::InvalidParameter);
  wordexp_t words{};
  const int result = wordexp(text.c_str(), &words, WRDE_NOCMD | WRDE_UNDEF);
  StatusCode status = StatusCode::Success;
  if (result != 0 || words.we_wordc > 1) {
    NV_LOG(LogError, "wordexp failed to expand : %s", text.c_str());
    status = StatusCode::InvalidParameter;
  } else if (words.we_wordc == 0) {
    status = StatusCode::InvalidParameter;
  } else {
    out = words.we_wordv[0];
  }
  // wordexp leaves nothing to free after some of its failures.
  if (result == 0 || result == WRDE_NOSPACE) wordfree(&words);
  if (status != StatusCode::Success) return Fail(status);
  return StatusCode::Success;
}

StatusCode SplitWords(const std::string& text, std::vector<std::string>& words) {
  auto refuse = []() { return Fail(StatusCode::InvalidParameter); };
  std::vector<std::string> result;
  std::string word;
  bool inWord = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
        if (inWord) result.push_back(std::move(word));
        word.clear();
        inWord = false;
        break;
      case '\n': case '|': case '&': case ';': case '<': case '>':
      case '(': case ')': case '{': case '}': case '`':
        return refuse();
      case '$':
        if (i + 1 < n && text[i + 1] == '(') return refuse();
        word.push_back(c);
        inWord = true;
        break;
      case '\\':
        if (i + 1 >= n) return refuse();
        if (text[++i] != '\n') {
          word.push_back(text[i]);
          inWord = true;
        }
        break;
      case '\'': {
        const size_t close = text.find('\'', i + 1);
        if (close == std::string::npos) return refuse();
        word.append(text, i + 1, close - i - 1);
        i = close;
        inWord = true;
        break;
      }
      case '"': {
        size_t j = i + 1;
        for (; j < n && text[j] != '"'; ++j) {
          const char d = text[j];
          if (d == '`' || (d == '$' && j + 1 < n && text[j + 1] == '(')) return refuse();
          if (d == '\\' && j + 1 < n && strchr("$`\"\\\n", text[j + 1]) != nullptr) {
            if (text[++j] == '\n') continue;
          }
          word.push_back(text[j]);
        }
        if (j >= n) return refuse();
        i = j;
        inWord = true;
        break;
      }
      default:
        word.push_back(c);
        inWord = true;
    }
  }
  if (inWord) result.push_back(std::move(word));
  words = std::move(result);
  return StatusCode::Success;
}

}  // namespace StringLib
