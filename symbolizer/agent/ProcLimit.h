#pragma once

#include <cstddef>

#include "Error.h"

namespace agent {

// How many processors may run the service's code at once: N pins the process to the first N
// processors of the set it started with; 0 returns to the default limit.
trovex::Error SetMaxProcs(size_t count);
// The limit that 0 restores; the service sets its own at start-up. Until then, every
// processor of the start-up set.
void SetDefaultMaxProcs(size_t count);
size_t StartupProcs();
size_t CurrentProcs();

}  // namespace agent
