#pragma once

#include <memory>
#include <string>

#include "Monitoring.h"

namespace symbolizer::metrics {

// The unnamed root of the service's counters; everything under it is published as expvar-style
// variables under its dotted name.
std::shared_ptr<agent::monitoring::Registry> AgentMetricsRoot();
// The registry "<group>.<name>" under the root, made on first use.
std::shared_ptr<agent::monitoring::Registry> Group(const std::string& group, const std::string& name);
// The metric families the service keeps in the process-wide Prometheus registry; once.
void RegisterServiceMetrics();

}  // namespace symbolizer::metrics
