#pragma once

#include "StatusCode.h"

namespace Value {
class Map;
}

// The agent's own metrics, as the write-metrics command stores them.
namespace Metadata {

// The per-process system-impact list; empty until events are aggregated per process.
void AddSystemImpact(Value::Map& metrics);
// "cpu" and "memory" of the agent's own process from /proc/self; nothing when unreadable.
void BuildEndpointMetrics(Value::Map& metrics);

}  // namespace Metadata
