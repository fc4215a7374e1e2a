#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "NoisyProcessTracker.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "Value.h"

namespace {

std::shared_ptr<ProcessCacheEntry> BenchEntry(uint32_t pid, const std::string& commandLine,
                                              uint64_t events) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(pid));
  entry->SetUniquePid("entity-" + std::to_string(pid));
  entry->SetProcessName("/usr/bin/worker");
  entry->SetCommandLine(commandLine);
  entry->SetParentCommandLine("/usr/sbin/sshd -D");
  entry->Statistics.eventCount = events;
  entry->Statistics.counts[2] = events;
  return entry;
}

// The process cache's removal path: one append to the tracker's queue, drained between
// batches with the timer stopped.
void BM_EnqueueOnRemoval(benchmark::State& state) {
  ProcessCache cache;
  NoisyProcessTracker tracker(&cache);
  const auto entry = BenchEntry(10, "/usr/bin/worker --job 1", 200);
  uint64_t queued = 0;
  for (auto _ : state) {
    tracker.Enqueue(entry);
    if (++queued == NoisyProcessTracker::kQueueMaximum) {
      state.PauseTiming();
      tracker.Reset();
      queued = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_EnqueueOnRemoval);

// A full queue drops at once.
void BM_EnqueueIntoFullQueue(benchmark::State& state) {
  ProcessCache cache;
  NoisyProcessTracker tracker(&cache);
  const auto entry = BenchEntry(10, "/usr/bin/worker --job 1", 200);
  for (uint64_t i = 0; i < NoisyProcessTracker::kQueueMaximum; ++i) tracker.Enqueue(entry);
  for (auto _ : state) tracker.Enqueue(entry);
}
BENCHMARK(BM_EnqueueIntoFullQueue);

// 100,000 live processes of 5,000 command lines and 1,000 tracked records.
void BM_BuildReport(benchmark::State& state) {
  ProcessCache cache;
  NoisyProcessTracker tracker(&cache);
  for (uint32_t pid = 1; pid <= 100000; ++pid) {
    cache.Insert(BenchEntry(pid, "/usr/bin/worker --job " + std::to_string(pid % 5000),
                            50 + pid % 700));
  }
  NoisyProcessConfig config;
  tracker.ReadConfig(config);
  for (uint32_t i = 0; i < 1000; ++i) {
    tracker.Enqueue(BenchEntry(200000 + i, "/usr/bin/ended --job " + std::to_string(i), 30 + i));
    tracker.ProcessNext();
  }
  uint64_t maxLockUs = 0, sumLockUs = 0, reports = 0;
  for (auto _ : state) {
    Value::Map metrics;
    benchmark::DoNotOptimize(tracker.BuildReport(metrics));
    const uint64_t held = tracker.LastReportLockMicroseconds();
    maxLockUs = std::max(maxLockUs, held);
    sumLockUs += held;
    ++reports;
  }
  state.counters["lock_us_mean"] = static_cast<double>(sumLockUs) / static_cast<double>(reports);
  state.counters["lock_us_max"] = static_cast<double>(maxLockUs);
  state.counters["records"] = static_cast<double>(tracker.RecordCount());
}
BENCHMARK(BM_BuildReport)->Unit(benchmark::kMillisecond);

}  // namespace
