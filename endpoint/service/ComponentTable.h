#pragma once

#include <array>
#include <cstddef>

#include "EndpointCore.h"

// The components of the service in start order. The first kBeforeCommandHandlers start before
// the local command handlers are registered, the rest after.
struct Component {
  PluginNameRoutine name;
  PluginStartRoutine start;
  PluginStopRoutine stop;
};

namespace ComponentTable {

constexpr size_t kCount = 22;
constexpr size_t kBeforeCommandHandlers = 19;

// Mutable so that a test can put its own routines in before the service starts.
std::array<Component, kCount>& Components();

}  // namespace ComponentTable
