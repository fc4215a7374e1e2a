#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RuleTime.h"
#include "SystemLib.h"
#include "Thread.h"

namespace Value {
class Map;
}

// The parts of the metrics blocks that work on figures already read, so that they can be fed
// fixed inputs.
namespace MetricsBlocks {

struct ThreadCpu {
  std::string name;
  bool hasMean = false;
  // Percent of one processor over the thread's lifetime.
  double mean = 0;
};

// Threads that lived over 5 s get their CPU share and come first, busiest first; the others
// follow without one.
std::vector<ThreadCpu> RankThreads(const std::vector<std::shared_ptr<ThreadInfo>>& threads,
                                   uint64_t nowMs);
void WriteThreads(Value::Map& metrics, const std::vector<ThreadCpu>& threads);

// The device of a path; false when stat fails.
using DeviceOfPath = std::function<bool(const std::string& path, dev_t& device)>;
void WriteDisks(Value::Map& metrics, const std::vector<SystemLib::MountEntry>& mounts,
                dev_t agentDevice, const DeviceOfPath& deviceOf);

// `uptime` from the monotonic clock and the tracking start, both milliseconds.
void WriteUptime(Value::Map& metrics, uint64_t nowMs, uint64_t trackingStartMs);

// `documents_volume`: kinds 1 to 11 with their sources and "overall", their sum.
void WriteDocumentsVolume(Value::Map& metrics);

// `system_impact`: the 20 records with the most processing time over the week, busiest first.
void WriteSystemImpact(Value::Map& metrics);

// `malicious_behavior_rules`: each rule's share of the time since the tracking start, in
// collection order; 0 for all while that time is 5 s or less.
void WriteRuleCosts(Value::Map& metrics, const std::vector<RulqLib::RuleTime>& rules,
                    uint64_t nowMs, uint64_t trackingStartMs);

// The `Zivededi.metrics` map of the document, created when missing.
bool MetricsOf(Value::Map& document, Value::Map& metrics);

}  // namespace MetricsBlocks
