#define PCRE2_CODE_UNIT_WIDTH 8
#include "CompileRegex.h"

#include <pcre2.h>

#include "TraceStatus.h"

namespace RulqLib {

StatusCode CompileRegex(const std::string& pattern, bool caseInsensitive,
                        pcre2_real_code_8*& compiled) {
  FreeRegex(compiled);
  // Without multi-line mode and with '$' at the end only, "safe\nevil" cannot pass "^(?:safe)$".
  uint32_t options = PCRE2_ANCHORED | PCRE2_UTF | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY |
                     PCRE2_MATCH_INVALID_UTF;
  if (caseInsensitive) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                           options, &error, &offset, nullptr);
  if (compiled == nullptr) NV_RETURN_TRACED(StatusCode::ErrorWithRulqRegex);
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
  return 0;
}

void FreeRegex(pcre2_real_code_8*& compiled) {
  pcre2_code_free(compiled);
  compiled = nullptr;
}

}  // namespace RulqLib
