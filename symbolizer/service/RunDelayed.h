#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Clock.h"

namespace symbolizer {

// Calls the pass after the initial delay and then after each delay it returns, on one task of
// its own. The stopper ends the loop and returns once the task has ended; a pass that is
// running then is finished first, and none starts after.
using Pass = std::function<std::chrono::nanoseconds()>;
using Stopper = std::function<void()>;
Stopper runDelayed(std::shared_ptr<trovex::Clock> clock, std::chrono::nanoseconds initial, Pass pass);

}  // namespace symbolizer
