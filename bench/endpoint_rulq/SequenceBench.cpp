#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "Environment.h"
#include "EventSchema.h"
#include "Parser.h"
#include "VM_Sequencer.h"

namespace {

using namespace RulqLib;

const EventSchema& Schema() {
  static const EventSchema schema = EventSchema::Build();
  return schema;
}

constexpr uint64_t kProcessMask = uint64_t{1} << 4;
constexpr uint64_t kFileMask = uint64_t{1} << 2;

// A small record by hand: the event classes would dominate what is measured here.
std::shared_ptr<const EventRecord> Record(uint64_t kindMask, uint64_t pid, uint64_t parent,
                                          ProcessLifecycle lifecycle, const char* name) {
  auto record = std::make_shared<EventRecord>();
  record->kindMask = kindMask;
  record->pid = pid;
  record->parentPid = parent;
  record->lifecycle = lifecycle;
  record->time = 1000 + pid;
  DataElementList process;
  process.AddUnsigned("pid", pid);
  process.AddString("name", name);
  DataElementList root;
  root.AddList("process", process);
  record->root = DataElement::FromList(std::move(root));
  return record;
}

uint64_t ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(resident) * 4;
}

const char* kSequence = "sequence by process.pid [process where true] [file where true]";

// 10^6 first-term events with distinct keys, no window: the bound holds after every call.
void BM_FloodWithinBound(benchmark::State& state) {
  uint64_t worstOver = 0, partials = 0, bytesPerPartial = 0, residentGrowth = 0;
  uint64_t oldestKept = 0;
  for (auto _ : state) {
    Environment environment(Schema());
    environment.AddRule(kSequence, "seq");
    std::vector<QueryMatch> matches;
    const uint64_t bound = Environment::kMemoryTarget + Environment::kMemorySlack;
    const uint64_t base = environment.RootTracker().bytes;
    uint64_t residentAtHalf = 0;
    for (uint64_t pid = 1; pid <= 1'000'000; ++pid) {
      environment.IngestEvent(Record(kProcessMask, pid, 1, ProcessLifecycle::Other, "p"), matches);
      const uint64_t total = environment.RootTracker().bytes;
      if (total > bound) worstOver = std::max(worstOver, total - bound);
      if (bytesPerPartial == 0 && environment.PruneRounds() == 0 && pid == 10'000)
        bytesPerPartial = (total - base) / pid;
      if (pid == 500'000) residentAtHalf = ResidentKiB();
    }
    residentGrowth = ResidentKiB() - residentAtHalf;
    const auto& sequencer = static_cast<const VM::Sequencer&>(*environment.Rules()[0].query);
    partials = sequencer.terms[0].states.size();
    oldestKept = 0;
    for (unsigned char c : std::string_view(sequencer.terms[0].states.begin()->first).substr(1, 8))
      oldestKept = oldestKept << 8 | c;
  }
  state.counters["bytes_over_bound_max"] = static_cast<double>(worstOver);
  state.counters["bytes_per_partial"] = static_cast<double>(bytesPerPartial);
  state.counters["partials_left"] = static_cast<double>(partials);
  state.counters["oldest_key_left"] = static_cast<double>(oldestKept);
  state.counters["rss_growth_2nd_half_KiB"] = static_cast<double>(residentGrowth);
}
BENCHMARK(BM_FloodWithinBound)->Iterations(1)->Unit(benchmark::kMillisecond);

std::shared_ptr<VM::Sequencer> CompileSequence(const char* text, Mem::Tracker& tracker) {
  std::shared_ptr<Ast::Query> query;
  std::shared_ptr<CompiledQuery> compiled;
  if (Parser::ParseQuery(text, query) != 0 || query->Analyze(Schema()) != 0 ||
      query->Compile(&tracker, compiled) != 0)
    return nullptr;
  return std::static_pointer_cast<VM::Sequencer>(compiled);
}

// Dropping every one of N partial matches, per partial match.
void BM_Prune(benchmark::State& state) {
  Mem::Tracker tracker;
  auto sequencer = CompileSequence(kSequence, tracker);
  const auto count = static_cast<uint64_t>(state.range(0));
  std::vector<std::shared_ptr<const EventRecord>> events;
  for (uint64_t pid = 1; pid <= count; ++pid)
    events.push_back(Record(kProcessMask, pid, 1, ProcessLifecycle::Other, "p"));
  bool matched = false;
  QueryMatch match;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& event : events) sequencer->ProcessEvent(event, matched, match);
    state.ResumeTiming();
    sequencer->Prune([] { return false; });
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}
BENCHMARK(BM_Prune)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// One IngestEvent among 10^5 live keys: a first-term event that renews a key, and a second-term
// event whose key has no partial match.
void BM_IngestLiveKeys(benchmark::State& state) {
  Environment environment(Schema());
  environment.AddRule(kSequence, "seq");
  std::vector<QueryMatch> matches;
  constexpr uint64_t kKeys = 100'000;
  for (uint64_t pid = 1; pid <= kKeys; ++pid)
    environment.IngestEvent(Record(kProcessMask, pid, 1, ProcessLifecycle::Other, "p"), matches);
  std::vector<std::shared_ptr<const EventRecord>> renew, miss;
  for (uint64_t i = 0; i < 1024; ++i) {
    renew.push_back(Record(kProcessMask, 1 + (i * 7919) % kKeys, 1, ProcessLifecycle::Other, "p"));
    miss.push_back(Record(kFileMask, kKeys + 1 + i, 1, ProcessLifecycle::Other, "p"));
  }
  const bool renewing = state.range(0) == 0;
  size_t i = 0;
  for (auto _ : state) {
    environment.IngestEvent(renewing ? renew[i & 1023] : miss[i & 1023], matches);
    ++i;
  }
  state.SetLabel(renewing ? "renew a live key" : "second term, no partial match");
}
BENCHMARK(BM_IngestLiveKeys)->Arg(0)->Arg(1);

// Each checker's cost per event, through a filter rule: creations that build a tree of
// processes, ids reused.
void BM_Checker(benchmark::State& state) {
  static const char* kRules[] = {
      "process where event of [process where process.name == \"m\"]",
      "process where child of [process where process.name == \"m\"]",
      "process where descendant of [process where process.name == \"m\"]",
  };
  Environment environment(Schema());
  environment.AddRule(kRules[state.range(0)], "r");
  std::vector<std::shared_ptr<const EventRecord>> events;
  for (uint64_t pid = 2; pid < 4096; ++pid)
    events.push_back(Record(kProcessMask, pid, pid / 2, ProcessLifecycle::Created,
                            pid % 16 == 0 ? "m" : "x"));
  std::vector<QueryMatch> matches;
  size_t i = 0;
  uint64_t answered = 0;
  for (auto _ : state) {
    environment.IngestEvent(events[i++ % events.size()], matches);
    answered += matches.size();
  }
  state.counters["answered"] = static_cast<double>(answered) / static_cast<double>(i);
  state.SetLabel(kRules[state.range(0)]);
}
BENCHMARK(BM_Checker)->DenseRange(0, 2);

}  // namespace
