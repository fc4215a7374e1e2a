#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "StatusCode.h"

// Free functions over byte strings that hold UTF-8 by convention.
namespace StringLib {

// --- Formatting ------------------------------------------------------------------------------

// A zero-terminated text from malloc that the caller frees with free(); null on failure.
char* VFormatNew(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
char* FormatNew(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string& VFormatToString(std::string& destination, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
StatusCode Format(std::string& destination, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::string FormatToString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// --- Splitting -------------------------------------------------------------------------------

// Non-empty pieces between delimiters. An empty text is InvalidInput and a text without the
// delimiter InvalidFormat, the list then being left as it was.
StatusCode Split(const std::string& text, char delimiter, std::vector<std::string>& pieces);
// As Split, but a text without the delimiter is one piece and an empty text none.
StatusCode SplitIfContains(const std::string& text, char delimiter,
                           std::vector<std::string>& pieces);

// Cuts its own copy of a text; the tokens point into that copy and live as long as it does.
class Tokenizer {
 public:
  explicit Tokenizer(const char* text);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The token up to the next occurrence of the whole delimiter; null when none is left.
  char* Next(const char* delimiter);
  char* NextAtDot();

 private:
  std::string text_;
  size_t position_ = 0;
  size_t length_ = 0;
};

// --- Comparison and case ---------------------------------------------------------------------

bool StartsWith(const char* text, size_t textLength, const char* prefix, size_t prefixLength);
bool EndsWith(const std::string& text, const std::string& suffix);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);
void ToLowerInPlace(std::string& text);
// Every byte above 0x7f becomes '?', so that a peer's text can go into a log line.
std::string ReplaceNonAscii(std::string text);
// Cuts space, tab, line feed and carriage return off the end, and off the front when asked.
StatusCode Trim(char* text, bool trimLeading);

// --- Numbers and addresses -------------------------------------------------------------------

StatusCode ParseUInt16(const char* text, size_t length, uint16_t* value);
StatusCode ParseInt32(const char* text, size_t length, int32_t* value);
StatusCode ParseHexUInt32(const char* text, size_t length, uint32_t* value);
// Dotted quad without leading zeros; the address in network byte order.
StatusCode ParseIPv4(const char* text, size_t length, uint32_t* address);
StatusCode ParseIPv6(const char* text, size_t length, uint8_t address[16]);
StatusCode Ipv4ToString(uint32_t address, char* buffer, size_t size);

// --- Shell words -----------------------------------------------------------------------------

// Expands one word as the shell would (tilde, variables, quotes; no command substitution,
// undefined variables refused). Only for the agent's own text: outside text is split with
// SplitWords and never expanded.
StatusCode ExpandWord(const std::string& text, std::string& out);

// Cuts a command line into words with the shell's quoting (single and double quotes,
// backslash) but expands nothing: "$", "~" and globs stay as written. Text that only a shell
// could give meaning to (an unquoted | & ; < > ( ) { } or line break, command substitution,
// an open quote) is refused with InvalidParameter. Logs nothing: the text may carry secrets.
StatusCode SplitWords(const std::string& text, std::vector<std::string>& words);

// --- Encodings and escapes -------------------------------------------------------------------

// For each byte, the characters that JSON escaping adds to it: 5 for a "\u" escape, 1 for a
// two-character escape, 0 for bytes written as they are (0x7F and 0x80 up included).
extern const uint8_t JsonEscapeLength[256];

// The sum of JsonEscapeLength over a text: 0 when the text needs no escaping.
size_t JsonEscapeAdded(const char* text, size_t length);
// ASCII that JSON writes as it is: the text of nearly every value.
bool IsPlainJsonAscii(const char* text, size_t length);

StatusCode HexEncode(const void* bytes, size_t length, std::string& out);

StatusCode Base64Encode(const void* bytes, size_t length, std::string& out);
StatusCode Base64EncodeTo(std::string_view bytes, std::string& out);
StatusCode Base64Decode(std::string_view text, std::vector<uint8_t>& out);
StatusCode Base64DecodeToString(const char* text, size_t length, std::string& out);

// Valid UTF-8 (RFC 3629) is kept; every other byte becomes "?". The length never changes.
void SanitizeUtf8(std::string& text);

// The copy of a text that a document stores: bytes that are not valid UTF-8 become "\xNN"
// (replaced set); needsEscaping tells whether the JSON writer has to escape the copy.
StatusCode SanitizeUtf8ForJson(const char* text, size_t length, std::string& out,
                               bool& replaced, bool& needsEscaping);

// added is JsonEscapeAdded of the text; 0 makes this a plain copy.
StatusCode EscapeJson(const char* text, size_t length, size_t added, std::string& out);
StatusCode EscapeJsonString(const std::string& in, std::string& out);
// Appends the text in quotation marks, escaped when asked.
void AppendJsonEscaped(std::string& out, const char* text, size_t length, bool escape);

// "*" and "?" match any run or any one character, line breaks included; the whole text must
// match.
std::string WildcardToRegex(const std::string& pattern);

}  // namespace StringLib
