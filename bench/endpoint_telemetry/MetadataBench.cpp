// The metrics document over a busy agent's tables, and the cost of booking one unit of work.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Condition.h"
#include "DocumentVolumeMonitor.h"
#include "EventPerformanceMonitor.h"
#include "Metadata.h"
#include "SystemImpactTable.h"
#include "Thread.h"
#include "Value.h"

namespace {

WaitEvent benchThreadsStop;

intptr_t WaitForBenchEnd(void*) {
  while (benchThreadsStop.Wait(1000) != WaitEvent::Stopped) {
  }
  return 0;
}

// 1000 executables with work of several types, every document kind with sources, 30 threads.
struct BusyAgent {
  BusyAgent() {
    SystemImpact::Table::Instance().Clear();
    for (int i = 0; i < 1000; ++i) {
      for (const int32_t type : {3, 4, 7, 16}) {
        EventPerformanceMonitor::Create(type, "/usr/bin/program-" + std::to_string(i))->Finish();
      }
    }
    DocumentVolumeMonitor& volume = DocumentVolumeMonitor::Global();
    for (uint32_t kind = 1; kind <= DocumentVolumeMonitor::kKindCount; ++kind) {
      for (const char* source : {"creation", "termination", "exec_event", ""}) {
        volume.Count(kind, 512, false, source, "");
        volume.Count(kind, 256, true, source, "");
      }
    }
    for (int i = 0; i < 30; ++i) {
      threads.push_back(std::make_unique<Thread>("BenchThread" + std::to_string(i)));
      threads.back()->Start(&WaitForBenchEnd, nullptr);
    }
  }
  ~BusyAgent() {
    benchThreadsStop.SignalStop();
    for (auto& thread : threads) thread->Join();
  }
  std::vector<std::unique_ptr<Thread>> threads;
};

void BM_AddDocumentMetrics(benchmark::State& state) {
  static BusyAgent agent;
  size_t bytes = 0;
  for (auto _ : state) {
    Value::Map document;
    Metadata::AddDocumentMetrics(document);
    bytes = document.ToJson().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AddDocumentMetrics)->Unit(benchmark::kMillisecond);

// The blocks one at a time, to see where the document's time goes.
template <void (*Block)(Value::Map&)>
void BM_Block(benchmark::State& state) {
  static BusyAgent agent;
  for (auto _ : state) {
    Value::Map document;
    Block(document);
    benchmark::DoNotOptimize(document.Size());
  }
}
BENCHMARK_TEMPLATE(BM_Block, &Metadata::AddThreads)->Name("BM_AddThreads")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Block, &Metadata::AddDisks)->Name("BM_AddDisks")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Block, &Metadata::AddSystemImpact)->Name("BM_AddSystemImpact")->Unit(benchmark::kMillisecond);

// Each thread books under its own few executables, as several pipelines do.
void BM_Finish(benchmark::State& state) {
  const std::string name = "/usr/bin/worker-" + std::to_string(state.thread_index() % 16);
  for (auto _ : state) {
    auto monitor = EventPerformanceMonitor::Create(4, name);
    monitor->StopEventTimer();
    monitor->StopQueueTimer();
    monitor->Finish();
  }
}
BENCHMARK(BM_Finish)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
