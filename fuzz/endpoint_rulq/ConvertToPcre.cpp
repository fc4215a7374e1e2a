#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CompileRegex.h"
#include "LuceneRegex.h"

// A pattern converts to an anchored, grouped expression or is refused with the regex status;
// what converts either compiles or is refused the same way, and then matches the pattern text
// itself without failing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string pattern(reinterpret_cast<const char*>(data), size);
  std::string converted;
  const StatusCode status = LuceneRegexUtils::ConvertToPcre(pattern, converted);
  if (status != 0) {
    if (status != StatusCode::ErrorWithRulqRegex || !converted.empty()) __builtin_trap();
    return 0;
  }
  if (converted.rfind("^(?:", 0) != 0 || converted.size() < 6 ||
      converted.compare(converted.size() - 2, 2, ")$") != 0)
    __builtin_trap();
  pcre2_code* code = nullptr;
  for (bool caseless : {false, true}) {
    const StatusCode compiled = RulqLib::CompileRegex(converted, caseless, code);
    if (compiled != 0) {
      if (compiled != StatusCode::ErrorWithRulqRegex || code != nullptr) __builtin_trap();
      continue;
    }
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc = pcre2_match(code, data, size, 0, 0, match, nullptr);
    pcre2_match_data_free(match);
    if (rc < PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_MATCHLIMIT && rc != PCRE2_ERROR_DEPTHLIMIT &&
        rc != PCRE2_ERROR_JIT_STACKLIMIT)
      __builtin_trap();
  }
  RulqLib::FreeRegex(code);
  return 0;
}
