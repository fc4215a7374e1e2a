// The rules engine on realistic rule sets over the end-to-end benchmark's event mix: rules of
// every common shape, some of which match, so the figures count matching and match handling
// and not only skipping.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../endpoint_events/CachedShell.h"
#include "EnrichmentCommon.h"
#include "Environment.h"
#include "Event.h"
#include "EventRecord.h"
#include "EventSchema.h"
#include "FileEventEnrich.h"
#include "NetworkEventEnrich.h"
#include "PerfProcessEnrich.h"
#include "RuleMix.h"
#include "RulesEngine.h"

namespace {

constexpr size_t kEvents = 4000;

const std::vector<std::shared_ptr<Event>>& Road() {
  static const std::vector<std::shared_ptr<Event>> events = RuleMix::RoadMix(kEvents);
  return events;
}

// Both environments over prebuilt trees; range(1) 0 runs every rule on every event.
void BM_RuleMixIngest(benchmark::State& state) {
  const auto& events = Road();
  if (events.empty()) return state.SkipWithError("the recorded documents do not read");
  const bool indexed = state.range(1) != 0;
  RulqLib::Environment production(EventSchema::Build(), indexed);
  RulqLib::Environment diagnostic(EventSchema::Build(), indexed);
  for (const auto& [id, text] : RuleMix::RealisticRules(static_cast<int>(state.range(0)))) {
    if (production.AddRule(text, id) != StatusCode::Success ||
        diagnostic.AddRule(text, id) != StatusCode::Success)
      return state.SkipWithError(text.c_str());
  }
  std::vector<std::shared_ptr<const RulqLib::EventRecord>> records[2];
  for (const auto& event : events) {
    std::shared_ptr<RulqLib::EventRecord> p, d;
    event->BuildEventRecord(p, false);
    event->BuildEventRecord(d, true);
    records[0].push_back(p);
    records[1].push_back(d);
  }
  std::vector<RulqLib::QueryMatch> matches;
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const size_t k = i++ % events.size();
    matches.clear();
    production.IngestEvent(records[0][k], matches);
    diagnostic.IngestEvent(records[1][k], matches);
    matched += matches.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["matches_per_event"] =
      static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuleMixIngest)->Args({100, 1})->Args({1000, 1})->Args({100, 0})->Args({1000, 0});

// The worker's whole pass with both rule sets loaded: trees, both environments, match handling.
void BM_RuleMixPass(benchmark::State& state) {
  const auto& events = Road();
  if (events.empty()) return state.SkipWithError("the recorded documents do not read");
  const std::string artifact =
      RuleMix::Artifact(RuleMix::RealisticRules(static_cast<int>(state.range(0))));
  RulesEngine::Engine engine;
  for (const uint8_t kind : {RulesEngine::Production, RulesEngine::Diagnostic}) {
    RulesEngine::ResponseEntry entry;
    if (engine.LoadRules(artifact, kind, 1, entry) != StatusCode::Success ||
        entry.status != PolicyResponseStatus::Success)
      return state.SkipWithError(entry.message.c_str());
  }
  size_t i = 0;
  for (auto _ : state) engine.ProcessEvent(*events[i++ % events.size()]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RuleMixPass)->Arg(100)->Arg(1000);

// The enrichment thread's stage over the same road, in the same run as the pass: per eight
// events a fork, exec and exit of /bin/true, a file created, renamed, deleted and created by
// a worker of the shell, and a connection, each made as the sensors deliver it (no stat read).
void BM_RoadEnrich(benchmark::State& state) {
  constexpr uint64_t kTicks = 134000000000000000ull;
  constexpr uint32_t kShells = 1000;
  constexpr uint32_t kFirstPid = 20000;
  ProcessCache cache;
  for (uint32_t pid = 1; pid <= 10000; ++pid) cache.Insert(CachedShell(pid, kTicks));
  NetworkEventEnrich network;
  uint64_t i = 0;
  for (auto _ : state) {
    const uint64_t step = i / 8;
    const uint64_t time = kTicks + 10000ull * ++i;
    const uint32_t shell = 1 + static_cast<uint32_t>(step % kShells);
    const uint32_t child = kFirstPid + static_cast<uint32_t>(step % 5000);
    std::shared_ptr<ProcessCacheEntry> entry;
    switch ((i - 1) % 8) {
      case 0: case 1: case 2: {
        auto event = MakeProcessEvent(true);
        const uint32_t opcodes[] = {ProcessOpcode::Fork, ProcessOpcode::Exec, ProcessOpcode::Termination};
        event->SetOpcode(opcodes[(i - 1) % 8]);
        event->SetPid(static_cast<int32_t>(child));
        event->SetTimestamp(time);
        event->SetInteractive(false);
        event->SetGroupLeaderPid(child);
        if ((i - 1) % 8 == 0) event->SetParentPid(shell);
        if ((i - 1) % 8 == 1) {
          event->SetProcessPath(FileSystemPath("/bin/true"));
          event->SetArgs(TextList{"/bin/true", "e2ebench4242r1-" + std::to_string(step)});
        }
        EnrichmentCommon::AttachCacheEntry(cache, event, entry);
        benchmark::DoNotOptimize(EnrichProcessEvent(cache, event, entry));
        break;
      }
      case 7: {
        auto event = MakeNetworkEvent(true);
        event->CaptureSource = 2;  // eBPF
        event->SetOpcode(1);
        event->SetPid(static_cast<int32_t>(shell));
        event->SetTimestamp(time);
        event->SetDestinationIpAddress("10.3." + std::to_string(step % 250) + ".9");
        event->SetDestinationPort(443);
        EnrichmentCommon::AttachCacheEntry(cache, event, entry);
        benchmark::DoNotOptimize(network.Enrich(event, entry));
        EnrichmentCommon::CopyProcessAncestry(event, entry);
        break;
      }
      default: {
        const uint32_t opcodes[] = {0, 3, 2, 0};
        auto event = MakeFileEvent(true);
        event->SetOpcode(opcodes[(i - 1) % 8 - 3]);
        event->SetPid(static_cast<int32_t>(shell));
        event->SetTimestamp(time);
        const std::string name = "e2ebench4242r1-" + std::to_string(step) + ".c";
        event->SetFilePath(FileSystemPath("/opt/bench-files/" + name));
        EnrichmentCommon::AttachCacheEntry(cache, event, entry);
        benchmark::DoNotOptimize(FileEventEnrich::Enrich(event, entry));
        EnrichmentCommon::CopyProcessAncestry(event, entry);
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RoadEnrich);

double ResidentMegabytes() {
  long size = 0, pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// What loading both rule sets leaves resident: the figure a policy adds to the service.
void BM_RuleLoadFootprint(benchmark::State& state) {
  const std::string artifact =
      RuleMix::Artifact(RuleMix::RealisticRules(static_cast<int>(state.range(0))));
  const double before = ResidentMegabytes();
  double after = before;
  for (auto _ : state) {
    RulesEngine::Engine engine;
    for (const uint8_t kind : {RulesEngine::Production, RulesEngine::Diagnostic}) {
      RulesEngine::ResponseEntry entry;
      if (engine.LoadRules(artifact, kind, 1, entry) != StatusCode::Success)
        return state.SkipWithError(entry.message.c_str());
    }
    after = ResidentMegabytes();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_loaded_mb"] = after;
  state.counters["rss_after_mb"] = ResidentMegabytes();
}
BENCHMARK(BM_RuleLoadFootprint)->Arg(100)->Arg(1000)->Iterations(1);

}  // namespace
