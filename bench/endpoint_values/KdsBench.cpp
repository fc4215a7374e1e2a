#include <benchmark/benchmark.h>

#include <string>

#include "AgentGlobals.h"
#include "KDS.h"
#include "KDSUtilities.h"
#include "Value.h"

namespace {

void PublishHost() {
  AgentGlobals& g = AgentGlobals::Instance();
  g.AgentId.Set(std::string("8f2b6c1e-2f4a-4f3e-9c1d-0a5b6c7d8e9f"));
  g.ManagementAgentId.Set(std::string("8f2b6c1e-2f4a-4f3e-9c1d-0a5b6c7d8e9f"));
  g.HostId.Set(std::string("4d1c9a7e-host"));
  g.HostName.Set(std::string("web-01"));
  g.Fqdn.Set(std::string("web-01.corp.example"));
  g.IpAddresses.Set({"10.0.0.5", "172.17.0.1", "fe80::5054:ff:fe12:3456"});
  g.MacAddresses.Set({"52-54-00-12-34-56", "02-42-ac-11-00-01"});
  g.OsVersion.Set(std::string("12"));
  g.OsVariant.Set(std::string("Debian"));
  g.OsFamily.Set(std::string("debian"));
  g.OsFull.Set(std::string("Debian 12"));
  g.OsKernel.Set(std::string("6.18.0 #1 SMP PREEMPT_DYNAMIC"));
  DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
}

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
