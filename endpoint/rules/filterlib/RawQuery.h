#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FilterRecords.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

namespace RawQuery {

// Loads one descendant value (a list document) as a list of its own and names it in key.
using DescendantListFunction = StatusCode (*)(const Value::Map& document, std::string& key);

// Set once by the events component at its start; while empty, descendant entries are refused.
void SetDescendantListHook(DescendantListFunction hook);
DescendantListFunction DescendantListHook();

// Descendant values inside descendant values beyond this depth reject their filter.
constexpr int kMaxDescendantDepth = 8;

// Parses one filter object at its position in the list's "entries"; 0 when accepted.
StatusCode Parse(const Value::Map& filter, uint64_t position, FilterLib::Filter& out);

// The values of one ordinary or nested entry for its final comparison.
StatusCode ParseValues(const Value::Map& entry, std::vector<std::string>& values,
                       FilterLib::ComparisonOperator comparison);

}  // namespace RawQuery
