#include <benchmark/benchmark.h>

#include "Log.h"
#include "StatusCode.h"
#include "SystemStatus.h"

static void BM_StatusName(benchmark::State& state) {
  int32_t code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(StatusCode::GetName(code));
    code = code <= -331 ? 0 : code - 1;
  }
}
BENCHMARK(BM_StatusName);

static void BM_SystemStatusSetGet(benchmark::State& state) {
  for (auto _ : state) {
    SystemStatus::Set(5);
    benchmark::DoNotOptimize(SystemStatus::Get());
  }
}
BENCHMARK(BM_SystemStatusSetGet)->Threads(1)->Threads(4);

// The cost of a trace site while trace is off: one relaxed byte load.
static void BM_DisabledTraceSite(benchmark::State& state) {
  for (auto _ : state) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
  }
}
BENCHMARK(BM_DisabledTraceSite);
