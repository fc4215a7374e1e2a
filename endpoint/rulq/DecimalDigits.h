#pragma once

#include <cstdint>
#include <string>

namespace RulqLib {

enum class DigitsResult { Ok, Overflow, Invalid };

// Decimal digits only, leading zeros allowed, at most 64 bits; overflow is told apart from text
// that is not a number.
DigitsResult ReadDecimalDigits(const std::string& text, uint64_t& out);

}  // namespace RulqLib
