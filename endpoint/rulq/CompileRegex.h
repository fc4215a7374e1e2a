#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "StatusCode.h"

struct pcre2_real_code_8;

namespace RulqLib {

// Bounds of one match: steps of the engine, backtracking depth and its heap in KiB.
inline constexpr uint32_t kRegexMatchLimit = 10000000;
inline constexpr uint32_t kRegexDepthLimit = 10000;
inline constexpr uint32_t kRegexHeapLimitKiB = 20480;

// Compiles a pattern that must match from the first byte: UTF-8 (invalid subjects match
// nothing rather than fail), '.' matching line breaks, '$' only at the very end, JIT where
// available, caseless on request. The previous pattern in compiled is freed first; a refused
// pattern gives ErrorWithRulqRegex and leaves it empty.
StatusCode CompileRegex(const std::string& pattern, bool caseInsensitive,
                        pcre2_real_code_8*& compiled);

void FreeRegex(pcre2_real_code_8*& compiled);

// A subject with bytes that are no valid UTF-8 is matched with each such byte read as U+FFFD,
// so a stray byte neither hides the rest of the text from the match nor fails it. Gives the
// text itself when it is valid, else the repaired copy in scratch.
std::string_view RepairUtf8(std::string_view text, std::string& scratch);

}  // namespace RulqLib
