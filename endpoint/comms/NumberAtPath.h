#pragma once

#include <cstdint>
#include <string_view>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace Comms {

// Stores the number as unsigned 64-bit at a dotted path such as "a.list[]" or "items[-1].x":
// empty brackets append, -1 is the last element, an index may not end the path. With create,
// missing objects on the way are added.
StatusCode SetNumberAtPath(Value::Map& document, std::string_view path, bool create,
                           uint64_t number);
StatusCode SetNumberAtPath(Value::Map& document, std::string_view path, bool create,
                           uint8_t number);

}  // namespace Comms
