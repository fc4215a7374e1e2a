#include <array>
#include <utility>

#include "ComparisonOperator.h"

namespace RulqLib::FilterLibCompat {

using namespace FilterLib;

ComparisonOperator ParseComparison(std::string_view type) {
  // Names that also take the "_any" suffix.
  static constexpr std::array<std::pair<std::string_view, ComparisonOperator>, 13> kSuffixed{{
      {"exact", COMPARISON_EXACT_CASED},
      {"exact_cased", COMPARISON_EXACT_CASED},
      {"exact_caseless", COMPARISON_EXACT_CASELESS},
      {"hash_caseless", COMPARISON_HASH_CASELESS},
      {"hash_cased", COMPARISON_HASH_CASED},
      {"regex_cased", COMPARISON_REGEX_CASED},
      {"regex_caseless", COMPARISON_REGEX_CASELESS},
      {"wildcard_cased", COMPARISON_WILDCARD_CASED},
      {"wildcard_caseless", COMPARISON_WILDCARD_CASELESS},
      {"ref_exact", COMPARISON_REF_EXACT_CASED},
      {"ref_exact_cased", COMPARISON_REF_EXACT_CASED},
      {"ref_exact_caseless", COMPARISON_REF_EXACT_CASELESS},
      {"", COMPARISON_INVALID},
  }};
  static constexpr std::array<std::pair<std::string_view, ComparisonOperator>, 8> kPlain{{
      {"lt", COMPARISON_LT},
      {"le", COMPARISON_LE},
      {"gt", COMPARISON_GT},
      {"ge", COMPARISON_GE},
      {"ne", COMPARISON_NE},
      {"nested", COMPARISON_NESTED},
      {"descendent_of", COMPARISON_DESCENDENT_OF},
      {"not_descendent_of", COMPARISON_NOT_DESCENDENT_OF},
  }};
  for (const auto& [name, value] : kPlain)
    if (type == name) return value;
  constexpr std::string_view kAny = "_any";
  std::string_view base = type;
  if (base.size() > kAny.size() && base.substr(base.size() - kAny.size()) == kAny)
    base.remove_suffix(kAny.size());
  if (base.empty()) return COMPARISON_INVALID;
  for (const auto& [name, value] : kSuffixed)
    if (base == name) return value;
  return COMPARISON_INVALID;
}

}  // namespace RulqLib::FilterLibCompat
