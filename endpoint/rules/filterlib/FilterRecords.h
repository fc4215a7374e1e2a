#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ComparisonOperator.h"

namespace FilterLib {

// One comparison of a list document, still in the document's texts.
struct FilterEntry {
  ComparisonOperator comparison = COMPARISON_INVALID;
  std::string field;
  std::vector<std::string> values;
  std::vector<FilterEntry> nested;
  bool included = true;
};

// One filter of a list document: it holds when all its entries do.
struct Filter {
  std::string name;
  std::vector<FilterEntry> entries;
};

// Host names are compared without regard to case whatever the document says.
bool IsHostNameField(std::string_view field);

// Appends two lower-case hexadecimal digits per byte.
void AppendHex(std::string& out, std::string_view bytes);

// Combined into the first 16 salt bytes of hash entries; producers of hash entries use the same.
const std::array<uint8_t, 16>& HashSaltMask();

}  // namespace FilterLib
