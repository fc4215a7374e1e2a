#include <benchmark/benchmark.h>

#include <string>

#include "KDS.h"
#include "KDSUtilities.h"
#include "PublishedHost.h"
#include "Value.h"

namespace {

// One envelope on a fresh document: an event document (short host section) and an alert (full
// host section, build banner, rule set).
void BM_WriteEnvelope(benchmark::State& state) {
  PublishHost();
  const DocumentKind kind = static_cast<DocumentKind>(state.range(0));
  for (auto _ : state) {
    Value::Map document;
    document.SetString("@timestamp", "2026-12-15T03:29:44.123456789Z");
    benchmark::DoNotOptimize(KDS::WriteEnvelope(document, kind));
  }
}
BENCHMARK(BM_WriteEnvelope)->Arg(5)->Arg(1)->ThreadRange(1, 4);

void BM_FormatTimestamp(benchmark::State& state) {
  int64_t seconds = 1797276584;
  uint64_t nanoseconds = 123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KDSUtilities::FormatTimestamp(seconds, nanoseconds));
    ++seconds;
    nanoseconds = (nanoseconds + 7777777) % 1000000000;
  }
}
BENCHMARK(BM_FormatTimestamp)->ThreadRange(1, 4);

void BM_FormatTimestampFileTime(benchmark::State& state) {
  uint64_t ticks = 134100000000000007ull;
  std::string text;
  for (auto _ : state) {
    benchmark::DoNotOptimize(KDSUtilities::FormatTimestampFileTime(text, ticks));
    ticks += 10000001;
  }
}
BENCHMARK(BM_FormatTimestampFileTime);

void BM_ParseTimestamp(benchmark::State& state) {
  const std::string text = "2026-12-15T03:29:44.123456789Z";
  for (auto _ : state) {
    int64_t seconds = 0;
    uint64_t nanoseconds = 0;
    benchmark::DoNotOptimize(KDSUtilities::ParseTimestamp(text, seconds, nanoseconds));
  }
}
BENCHMARK(BM_ParseTimestamp);

}  // namespace
