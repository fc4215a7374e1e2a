#pragma once

#include <cstdint>
#include <string_view>

namespace FilterLib {

enum ComparisonOperator : int32_t {
  COMPARISON_INVALID = 0,
  COMPARISON_EXACT_CASED = 1,
  COMPARISON_EXACT_CASELESS = 2,
  COMPARISON_HASH_CASELESS = 3,
  COMPARISON_HASH_CASED = 4,
  COMPARISON_REGEX_CASED = 5,
  COMPARISON_REGEX_CASELESS = 6,
  COMPARISON_WILDCARD_CASED = 7,
  COMPARISON_WILDCARD_CASELESS = 8,
  COMPARISON_REF_EXACT_CASED = 9,
  COMPARISON_REF_EXACT_CASELESS = 10,
  COMPARISON_LT = 11,
  COMPARISON_LE = 12,
  COMPARISON_GT = 13,
  COMPARISON_GE = 14,
  COMPARISON_NE = 15,
  COMPARISON_NESTED = 16,
  COMPARISON_EXISTS = 17,
  COMPARISON_DOES_NOT_EXIST = 18,
  COMPARISON_DESCENDENT_OF = 19,
  COMPARISON_NOT_DESCENDENT_OF = 20,
};

}  // namespace FilterLib

namespace RulqLib::FilterLibCompat {

// The comparison a list document's "type" text names; COMPARISON_INVALID for any other text.
FilterLib::ComparisonOperator ParseComparison(std::string_view type);

}  // namespace RulqLib::FilterLibCompat
