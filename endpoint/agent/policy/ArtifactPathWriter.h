#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace Artifacts {

// Writes value at a dotted path of document: "name[]" appends (as an inner segment, a new map
// element when createMissing), "name[N]" steps into element N of a list (-1: the last one), any
// other segment is a key whose map is created on the way when createMissing.
StatusCode SetPathS64(Value::Map& document, const std::string& path, bool createMissing,
                      int64_t value);

}  // namespace Artifacts
