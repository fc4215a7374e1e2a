#include "DecimalDigits.h"

namespace RulqLib {

DigitsResult ReadDecimalDigits(const std::string& text, uint64_t& out) {
  if (text.empty()) return DigitsResult::Invalid;
  uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return DigitsResult::Invalid;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return DigitsResult::Overflow;
  out = value;
  return DigitsResult::Ok;
}

}  // namespace RulqLib
