#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "AlertDetails.h"
#include "DelayedEnrichment.h"
#include "DocumentOutput.h"
#include "PlatformTime.h"
#include "ProcessCache.h"
#include "Value.h"

namespace {

class DiscardingOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map&, std::string& id) override {
    id = "1";
    return StatusCode::Success;
  }
};

// 500 processes with entity ids but no ancestry, so every alert stays pending.
struct Fixture {
  Fixture() {
    for (uint32_t pid = 1000; pid < 1500; ++pid) {
      auto entry = std::make_shared<ProcessCacheEntry>();
      entry->SetPid(static_cast<int32_t>(pid));
      entry->SetUniquePid("id-" + std::to_string(pid));
      entry->SetEventAction(TextList{"exec"});
      cache.Insert(entry);
    }
    AlertDetails::SetProcessCache(&cache);
    Comms::SetDocumentOutput(std::make_shared<DiscardingOutput>());
  }
  ~Fixture() {
    AlertDetails::SetProcessCache(nullptr);
    Comms::SetDocumentOutput(nullptr);
  }
  static std::shared_ptr<Value::Map> Alert(uint32_t pid) {
    auto alert = std::make_shared<Value::Map>();
    alert->SetAtPath("process.pid", true, uint64_t{pid});
    alert->SetAtPath("process.parent.pid", true, uint64_t{pid + 1});
    return alert;
  }
  ProcessCache cache{1000, 1000};
};

void BM_SenderPassOver500PendingAlerts(benchmark::State& state) {
  Fixture fixture;
  DelayedEnrichmentQueue queue;
  for (uint32_t i = 0; i < 500; ++i) {
    queue.pending.push_back(PendingAlert{PlatformTime::GetMonotonicMs(), Fixture::Alert(1000 + i)});
  }
  for (auto _ : state) {
    queue.condition.Lock();
    DelayedEnrichment::Pass(queue, false);
    queue.condition.Unlock();
  }
  if (queue.pending.size() != 500) state.SkipWithError("alerts left the queue");
}
BENCHMARK(BM_SenderPassOver500PendingAlerts)->Unit(benchmark::kMicrosecond);

// A producer's hand-over while another thread runs passes over about 500 pending alerts.
void BM_EnrichAndSendDuringPasses(benchmark::State& state) {
  Fixture fixture;
  DelayedEnrichmentQueue queue;
  for (uint32_t i = 0; i < 500; ++i) {
    queue.pending.push_back(PendingAlert{PlatformTime::GetMonotonicMs(), Fixture::Alert(1000 + i)});
  }
  // Alerts::EnrichAndSend queues only while the sender thread counts as running.
  queue.thread.Start([](void*) -> intptr_t { return 0; }, nullptr);
  std::atomic<bool> done{false};
  std::thread passes([&] {
    while (!done.load()) {
      queue.condition.Lock();
      DelayedEnrichment::Pass(queue, false);
      queue.condition.Unlock();
    }
  });
  uint32_t next = 0;
  for (auto _ : state) {
    Alerts::EnrichAndSend(queue, Fixture::Alert(1000 + (next++ % 500)));
  }
  done.store(true);
  passes.join();
  queue.thread.Join();
}
BENCHMARK(BM_EnrichAndSendDuringPasses)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FindProcessOfACachedPid(benchmark::State& state) {
  ProcessCache cache(16, 16);
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(getpid()));
  entry->SetUniquePid("self");
  entry->SetEventAction(TextList{"exec"});
  entry->SetProcessName("bench");
  cache.Insert(entry);
  AlertDetails::SetProcessCache(&cache);
  const auto flags = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    ProcessDetails details;
    AlertDetails::FindProcess(static_cast<uint64_t>(getpid()), details, flags);
    benchmark::DoNotOptimize(details);
  }
  AlertDetails::SetProcessCache(nullptr);
}
BENCHMARK(BM_FindProcessOfACachedPid)->Arg(1)->Arg(7)->Arg(15)->Unit(benchmark::kMicrosecond);

// The section a permission decision writes for the opener and its parent: both read live from
// /proc, as for processes the cache has not met yet (the executable digests left out).
void BM_ProcessSectionReadLive(benchmark::State& state) {
  ProcessCache cache(16, 16);
  AlertDetails::SetProcessCache(&cache);
  const uint32_t flags = FromCache | FromProc;
  for (auto _ : state) {
    Value::Map section;
    ProcessDetails details;
    FileClassifier::AddProcessSection(section, details, static_cast<uint64_t>(getpid()), false,
                                      flags);
    benchmark::DoNotOptimize(section);
  }
  AlertDetails::SetProcessCache(nullptr);
}
BENCHMARK(BM_ProcessSectionReadLive)->Unit(benchmark::kMicrosecond);

}  // namespace
