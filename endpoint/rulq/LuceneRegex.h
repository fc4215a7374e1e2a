#pragma once

#include <string>

#include "StatusCode.h"

namespace LuceneRegexUtils {

// Bounds on a pattern before the recursive stages see it.
constexpr size_t kMaxPatternNesting = 256;
constexpr size_t kMaxPatternTreeDepth = 1024;

// One Lucene-style pattern as a regular expression that must match the whole value:
// "^(?:translation)$". Any pattern that does not parse, uses an unsupported construct or
// exceeds a limit gives ErrorWithRulqRegex; the reason goes to the debug log only.
StatusCode ConvertToPcre(const std::string& pattern, std::string& out);

}  // namespace LuceneRegexUtils
