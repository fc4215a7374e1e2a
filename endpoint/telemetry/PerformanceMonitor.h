#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Condition.h"
#include "RunningStats.h"
#include "StatusCode.h"
#include "Thread.h"

namespace Value {
class Map;
}

// The agent's own CPU use and resident memory, sampled every 5 seconds from procfs into running
// statistics and a histogram of whole-host CPU percentages.
class PerformanceMonitor {
 public:
  static constexpr uint32_t kPeriodSeconds = 5;
  static constexpr size_t kBuckets = 20;

  // Where the figures come from; an empty member reads this process.
  struct Readers {
    // User and system CPU time of the process in nanoseconds.
    std::function<StatusCode(uint64_t& userNs, uint64_t& systemNs)> cpu;
    std::function<StatusCode(uint64_t& residentBytes)> resident;
    std::function<uint64_t()> monotonicMs;
    std::function<uint32_t()> processors;
  };

  struct Snapshot {
    RunningStats::Snapshot cpu;
    RunningStats::Snapshot resident;
    uint32_t processors = 1;
    std::array<uint32_t, kBuckets> histogram{};
  };

  PerformanceMonitor();
  ~PerformanceMonitor();
  PerformanceMonitor(const PerformanceMonitor&) = delete;
  PerformanceMonitor& operator=(const PerformanceMonitor&) = delete;

  static PerformanceMonitor& Instance();

  void SetReaders(Readers readers);
  // Shutdown, then the worker starts afresh.
  void Start();
  void Stop();
  // Stop, then empty statistics and histogram.
  void Shutdown();

  // The first reading, not recorded: the baseline of the next cycle.
  void TakeBaseline();
  // One sampling cycle.
  void Cycle();
  Snapshot TakeSnapshot() const;
  bool Queryable() const { return queryable_.load(); }

  static intptr_t WorkerMain(void* self);

 private:
  void ResetStatistics();

  Thread worker_{"PerformanceMonitorWorkerThread"};
  WaitEvent event_;
  mutable std::mutex dataMutex_;
  std::unique_ptr<RunningStats> cpu_;
  std::unique_ptr<RunningStats> resident_;
  uint32_t processors_ = 1;
  std::array<uint32_t, kBuckets> histogram_{};
  Readers readers_;
  // The worker's own: the last good CPU reading and when it was taken.
  bool haveBaseline_ = false;
  uint64_t previousUserNs_ = 0, previousSystemNs_ = 0, previousSeconds_ = 0;
  std::atomic<bool> queryable_{false};
};

namespace Metadata {

// `cpu.endpoint` and `memory.endpoint.private` of `Zivededi.metrics`; empty maps until the
// first cycle has completed.
void BuildEndpointMetrics(Value::Map& document);

}  // namespace Metadata
