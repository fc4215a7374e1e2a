#pragma once

#include <string>

namespace Unique {

// A process-unique id: a per-process prefix and a counter, both in a 64-character alphabet.
std::string NextId();

}  // namespace Unique
