#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Environment.h"
#include "Event.h"
#include "EventRecord.h"
#include "EventSchema.h"
#include "RuleMix.h"
#include "RulesEngine.h"
#include "VM_Filter.h"

namespace {

std::vector<std::shared_ptr<Event>> EventMix() { return RuleMix::RecordedMix(); }

// n rules of six shapes, none of which matches the mix except now and then a sequence term.
// shape -1 mixes all six; 0 to 5 gives rules of that shape only.
std::vector<std::pair<std::string, std::string>> Rules(int n, int shape = -1) {
  std::vector<std::pair<std::string, std::string>> rules;
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    std::string text;
    switch (shape < 0 ? i % 6 : shape) {
      case 0:
        text = "process where process.name == \"tool" + k + "\"";
        break;
      case 1:
        text = "process where process.executable like~ \"/opt/app" + k + "/*\"";
        break;
      case 2:
        text = "process where process.name in (\"a" + k + "\", \"b" + k + "\", \"c" + k + "\")";
        break;
      case 3:
        text = "network where cidrmatch(destination.ip, \"10." + std::to_string(i % 250) + "." +
               std::to_string(i / 250) + ".0/24\")";
        break;
      case 4:
        text = "process where process.command_line regex \"run[0-9]+token" + k + "\"";
        break;
      default:
        text = "sequence by process.pid with maxspan=30s [process where process.name == \"s" + k +
               "\"] [file where file.name == \"f" + k + "\"]";
    }
    rules.emplace_back("r" + k, text);
  }
  return rules;
}

struct Loaded {
  std::unique_ptr<RulqLib::Environment> production;
  std::unique_ptr<RulqLib::Environment> diagnostic;
};

bool Load(Loaded& loaded, int n, benchmark::State& state, int shape = -1) {
  loaded.production = std::make_unique<RulqLib::Environment>(EventSchema::Build());
  loaded.diagnostic = std::make_unique<RulqLib::Environment>(EventSchema::Build());
  for (const auto& [id, text] : Rules(n, shape)) {
    if (loaded.production->AddRule(text, id) != StatusCode::Success ||
        loaded.diagnostic->AddRule(text, id) != StatusCode::Success) {
      state.SkipWithError(text.c_str());
      return false;
    }
  }
  return true;
}

// Both trees of every event of the mix through build, without running any rule.
template <class Build>
void RunTreeBuilds(benchmark::State& state, Build build) {
  const auto events = EventMix();
  if (events.empty()) return state.SkipWithError("the recorded documents do not read");
  size_t i = 0;
  for (auto _ : state) {
    const Event& event = *events[i++ % events.size()];
    std::shared_ptr<RulqLib::EventRecord> production, diagnostic;
    build(event, production, diagnostic);
    benchmark::DoNotOptimize(production.get());
    benchmark::DoNotOptimize(diagnostic.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

using RecordPointer = std::shared_ptr<RulqLib::EventRecord>;

// One tree after the other.
void BM_BuildTrees(benchmark::State& state) {
  RunTreeBuilds(state, [](const Event& event, RecordPointer& production, RecordPointer& diagnostic) {
    event.BuildEventRecord(production, false);
    event.BuildEventRecord(diagnostic, true);
  });
}
BENCHMARK(BM_BuildTrees);

// Both from one reading, as the engine builds them when both rule sets are loaded and the
// event has a hidden field.
void BM_BuildTreePair(benchmark::State& state) {
  RunTreeBuilds(state, [](const Event& event, RecordPointer& production, RecordPointer& diagnostic) {
    event.BuildEventRecords(production, diagnostic);
  });
}
BENCHMARK(BM_BuildTreePair);

// Both environments over prebuilt trees: the ingestion alone.
void BM_IngestBoth(benchmark::State& state) {
  const auto events = EventMix();
  if (events.empty()) return state.SkipWithError("the recorded documents do not read");
  Loaded loaded;
  if (!Load(loaded, static_cast<int>(state.range(0)), state, static_cast<int>(state.range(1))))
    return;
  std::vector<std::shared_ptr<const RulqLib::EventRecord>> production, diagnostic;
  for (const auto& event : events) {
    std::shared_ptr<RulqLib::EventRecord> p, d;
    event->BuildEventRecord(p, false);
    event->BuildEventRecord(d, true);
    production.push_back(p);
    diagnostic.push_back(d);
  }
  std::vector<RulqLib::QueryMatch> matches;
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const size_t k = i++ % events.size();
    matches.clear();
    loaded.production->IngestEvent(production[k], matches);
    loaded.diagnostic->IngestEvent(diagnostic[k], matches);
    matched += matches.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["matches"] = static_cast<double>(matched);
}
// Second argument: -1 the mix, 0 equality, 1 like~, 2 sets, 3 cidr, 4 regex, 5 sequences.
BENCHMARK(BM_IngestBoth)
    ->Args({100, -1})
    ->Args({1000, -1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({100, 2})
    ->Args({100, 3})
    ->Args({100, 4})
    ->Args({100, 5});

// The worker's whole pass: both trees, both environments, match handling (no output).
void BM_EnginePass(benchmark::State& state) {
  const auto events = EventMix();
  if (events.empty()) return state.SkipWithError("the recorded documents do not read");
  const std::string artifact = RuleMix::Artifact(Rules(static_cast<int>(state.range(0))));
  RulesEngine::Engine engine;
  for (const uint8_t kind : {RulesEngine::Production, RulesEngine::Diagnostic}) {
    RulesEngine::ResponseEntry entry;
    if (engine.LoadRules(artifact, kind, 1, entry) != StatusCode::Success ||
        entry.status != PolicyResponseStatus::Success) {
      return state.SkipWithError(entry.message.c_str());
    }
  }
  size_t i = 0;
  for (auto _ : state) engine.ProcessEvent(*events[i++ % events.size()]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EnginePass)->Arg(100)->Arg(1000);

}  // namespace
