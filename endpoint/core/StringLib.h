#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "StatusCode.h"

// Free functions over byte strings that hold UTF-8 by convention.
namespace StringLib {

// --- Encodings and escapes -------------------------------------------------------------------

// For each byte, the characters that JSON escaping adds to it: 5 for a "\u" escape, 1 for a
// two-character escape, 0 for bytes written as they are (0x7F and 0x80 up included).
extern const uint8_t JsonEscapeLength[256];

// The sum of JsonEscapeLength over a text: 0 when the text needs no escaping.
size_t JsonEscapeAdded(const char* text, size_t length);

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
