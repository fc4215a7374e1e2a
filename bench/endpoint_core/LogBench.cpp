#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "Log.h"

namespace {

std::atomic<uint64_t> gBytes{0};

// Formats like a line handler would, without the cost of a stream.
void FormattingHandler(int32_t, const char*, int32_t, const char* format, va_list args) {
  char buffer[256];
  gBytes.fetch_add(static_cast<uint64_t>(vsnprintf(buffer, sizeof buffer, format, args)),
                   std::memory_order_relaxed);
}

void BM_DisabledLogCall(benchmark::State& state) {
  Log::RemoveAllHandlers();
  int value = 0;
  for (auto _ : state) {
    NV_LOG(LogDebug, "value %d of %s", ++value, "something");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledLogCall);

// Every logging thread takes the one dispatch lock, so this shows its contention.
void BM_LogCallToHandler(benchmark::State& state) {
  Log::AddHandler(LogInfo, &FormattingHandler);  // every thread: no thread logs before it is in
  int value = 0;
  for (auto _ : state) NV_LOG(LogInfo, "value %d of %s", ++value, "something");
}
BENCHMARK(BM_LogCallToHandler)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
