#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "EventCountMap.h"
#include "RwLock.h"
#include "StatusCode.h"

class ProcessCacheEntry;

// The tracker's settings, as the policy section "impactMonitor" gives them.
struct NoisyProcessConfig {
  uint32_t reportWindowSeconds = 43200;
  uint32_t maxNoisyProcessCount = 10;
  uint32_t minimumEventCount = 100;
  uint32_t maxTrackedProcessAgeSeconds = 86400;
  uint32_t maxTrackedProcessCount = 1000;
};

// Ticks (100 ns since 1601) from real-time nanoseconds.
constexpr uint64_t NoisyProcessTicks(uint64_t realTimeNs) {
  return realTimeNs / 100 + 116444736000000000ull;
}

// Every process sampled under one command line. The identity comes from the first process and
// is replaced only while it has no parent command line and a later process has one; the
// counters of every sampled process add up. Lock order: lock, then identityLock.
class NoisyProcess {
 public:
  // Folds one process entry in at the given time (ticks), under the record's write lock.
  StatusCode UpdateSample(const std::shared_ptr<ProcessCacheEntry>& entry, uint64_t nowTicks);
  // The command line, which names the record in every log line.
  std::string GetName() const;
  uint64_t LastSeen() const;
  uint64_t EventCount() const { return counts.EventCount(); }
  std::string ParentCommandLine() const;

  mutable RwLock lock;
  uint64_t lastSeen = 0;
  EventCountMap counts;

  mutable RwLock identityLock;
  std::string executable;
  std::string commandLine;
  std::string parentCommandLine;
  std::string entityId;
  std::atomic<bool> identitySet{false};
  std::atomic<bool> sampled{false};
};
