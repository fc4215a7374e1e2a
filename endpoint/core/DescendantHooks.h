#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The descendant operators of filter lists are answered by the process cache, which is built
// above the lists; the events component sets these hooks when it starts.
namespace FilterLib {

// Compiles the nested filter of one descendant operator; id names it in the cache's marks.
using DescendantFilterBuilder = StatusCode (*)(const Value::Map& filter, std::string& id);
// Whether the process (pid and entity id) inherited one of the filter ids.
using DescendantQuery = StatusCode (*)(uint32_t pid, const std::string& entityId,
                                       const std::vector<std::string>& filterIds, bool& result);

void SetDescendantHooks(DescendantFilterBuilder builder, DescendantQuery query);

// NotImplemented while no hook is set.
StatusCode AddDescendantFilter(const Value::Map& filter, std::string& id);
// result is false unless the query says otherwise; NotImplemented while no hook is set.
StatusCode IsDescendantOf(uint32_t pid, const std::string& entityId,
                          const std::vector<std::string>& filterIds, bool& result);

}  // namespace FilterLib
