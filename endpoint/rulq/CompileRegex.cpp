#define PCRE2_CODE_UNIT_WIDTH 8
#include "CompileRegex.h"

#include <pcre2.h>

#include "CaseFold.h"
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

std::string_view RepairUtf8(std::string_view text, std::string& scratch) {
  size_t at = 0;
  uint32_t codePoint = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const size_t length = Folding::DecodeUtf8(text, at, codePoint);
    if (length == 0) break;
    at += length;
  }
  if (at == text.size()) return text;
  scratch.assign(text.substr(0, at));
  while (at < text.size()) {
    const size_t length = static_cast<unsigned char>(text[at]) < 0x80
                              ? 1
                              : Folding::DecodeUtf8(text, at, codePoint);
    if (length == 0) {
      scratch += "\xEF\xBF\xBD";
      ++at;
    } else {
      scratch.append(text.substr(at, length));
      at += length;
    }
  }
  return scratch;
}

void FreeRegex(pcre2_real_code_8*& compiled) {
  pcre2_code_free(compiled);
  compiled = nullptr;
}

}  // namespace RulqLib
