#pragma once

#include <cstddef>
#include <string>

namespace RulqLib {

// The bytes that stand for themselves in a regular expression only behind a backslash. The
// braces belong here too: unescaped, a literal "{2}" would become a repetition count.
extern const char kRegexSpecialChars[];

// Appends count bytes to out with a backslash before each special byte; every other byte,
// non-ASCII included, is copied unchanged.
void AppendEscaped(const char* bytes, size_t count, std::string& out);

}  // namespace RulqLib
