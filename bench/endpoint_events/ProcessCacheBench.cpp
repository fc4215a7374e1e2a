#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "ProcessCache.h"

namespace {

std::shared_ptr<ProcessCacheEntry> Entry(uint32_t pid, const std::string& entityId) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(pid));
  entry->SetUniquePid(entityId);
  entry->SetUniqueParentPid(std::string("init"));
  return entry;
}

void Fill(ProcessCache& cache, uint32_t count) {
  cache.Insert(Entry(1, "init"));
  for (uint32_t pid = 2; pid <= count; ++pid) cache.Insert(Entry(pid, "e" + std::to_string(pid)));
}

// One lookup as the enrichment thread makes it: the cache lock shared, a counted table hit.
// Second argument: how many distinct pids the lookups cycle through (0: all of them, at
// random), so the algorithmic cost can be told from cache misses over a large table.
void BM_FindByPid(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const uint32_t active = state.range(1) == 0 ? count : static_cast<uint32_t>(state.range(1));
  ProcessCache cache;
  Fill(cache, count);
  uint32_t pid = 1;
  for (auto _ : state) {
    pid = pid * 1103515245u + 12345u;
    std::shared_ptr<ProcessCacheEntry> entry;
    ReadLocked locked(cache.Lock());
    benchmark::DoNotOptimize(cache.FindByPid((pid >> 8) % active + 1, entry, true));
  }
}
BENCHMARK(BM_FindByPid)->Args({1000, 0})->Args({100000, 0})->Args({1000, 256})->Args({100000, 256});

// A short-lived process beside N running ones: its insert, then its termination. The entries
// are made outside the timing, 1024 at a time; the pids cycle so that the retired table
// replaces (and the tree drops) the entity retired one cycle earlier.
void BM_InsertTerminate(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  ProcessCache cache;
  Fill(cache, count);
  constexpr uint32_t kBatch = 1024;
  std::vector<std::shared_ptr<ProcessCacheEntry>> batch;
  uint64_t sequence = 0;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (uint32_t i = 0; i < kBatch; ++i, ++sequence) {
        batch.push_back(Entry(count + 1 + static_cast<uint32_t>(sequence % kBatch),
                              "s" + std::to_string(sequence)));
      }
      next = 0;
      state.ResumeTiming();
    }
    const auto& entry = batch[next++];
    cache.Insert(entry);
    WriteLocked locked(cache.Lock());
    cache.Terminate(static_cast<uint32_t>(entry->GetPid()), entry);
  }
}
BENCHMARK(BM_InsertTerminate)->Arg(1000)->Arg(100000);

// The write-lock hold of one pruning run with 100k live and 100k retired entries, none of them
// due: the retired sweep, the orphan walk over 200k nodes and the missed-termination check.
void BM_PruneOrphansLockHold(benchmark::State& state) {
  constexpr uint32_t kLive = 100000;
  ProcessCache cache;
  for (uint32_t i = 1; i <= kLive; ++i) {
    auto entry = Entry(kLive + i, "r" + std::to_string(i));
    cache.Insert(entry);
    WriteLocked locked(cache.Lock());
    cache.Terminate(kLive + i, entry);
  }
  Fill(cache, kLive);
  std::unordered_set<uint32_t> running;
  for (uint32_t pid = 1; pid <= kLive; ++pid) running.insert(pid);
  cache.SetPidLister([&running](std::unordered_set<uint32_t>& out) {
    out = running;
    return StatusCode::Success;
  });
  for (auto _ : state) {
    cache.PruneOrphans();
    state.SetIterationTime(static_cast<double>(cache.LastPruneLockMicroseconds()) / 1e6);
  }
  state.counters["live"] = static_cast<double>(cache.LiveEntries().Size());
  state.counters["retired"] = static_cast<double>(cache.RetiredEntries().Size());
}
BENCHMARK(BM_PruneOrphansLockHold)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
