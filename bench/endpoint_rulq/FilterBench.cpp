#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "Environment.h"
#include "Event.h"
#include "EventSchema.h"
#include "Parser.h"
#include "VM_Filter.h"

namespace {

using namespace RulqLib;

const EventSchema& Schema() {
  static const EventSchema schema = EventSchema::Build();
  return schema;
}

std::shared_ptr<const EventRecord> Bash() {
  auto event = MakeProcessEvent(false);
  event->SetProcessName("bash");
  event->SetProcessPath(FileSystemPath("/usr/bin/bash"));
  event->SetArgs(TextList{"bash", "-l", "-x", "-c", "ls /tmp"});
  event->SetPid(4242);
  event->SetParentPid(1);
  event->SetInteractive(true);
  std::shared_ptr<EventRecord> record;
  event->BuildEventRecord(record, false);
  return record;
}

// One filter's test on one event: the program run, without the environment around it.
void RunFilter(benchmark::State& state, const std::string& text) {
  std::shared_ptr<Ast::Query> query;
  Mem::Tracker tracker;
  std::shared_ptr<CompiledQuery> compiled;
  if (Parser::ParseQuery(text.c_str(), query) != 0 || query->Analyze(Schema()) != 0 ||
      query->Compile(&tracker, compiled) != 0) {
    state.SkipWithError(text.c_str());
    return;
  }
  const auto& filter = static_cast<const VM::CompiledFilter&>(*compiled);
  const auto event = Bash();
  bool matched = false;
  for (auto _ : state) {
    filter.Match(*event, matched);
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = matched ? 1 : 0;
}

void BM_Equality(benchmark::State& state) {
  RunFilter(state, "process where process.name == \"bash\"");
}
BENCHMARK(BM_Equality);

void BM_TenTermAndOr(benchmark::State& state) {
  RunFilter(state,
            "process where (process.name == \"sh\" or process.name == \"dash\" or "
            "process.name == \"bash\") and (process.pid > 100 or process.parent.pid == 7) and "
            "process.interactive == true and process.executable != \"/bin/sh\" and "
            "(process.parent.pid < 5 or process.pid == 1) and process.pid != 0 and "
            "process.name != \"zsh\"");
}
BENCHMARK(BM_TenTermAndOr);

void BM_NumericRange(benchmark::State& state) {
  RunFilter(state, "process where process.pid >= 1000 and process.pid < 65536");
}
BENCHMARK(BM_NumericRange);

void BM_ArgsSearch(benchmark::State& state) {
  RunFilter(state, "process where process.args == \"-c\"");
}
BENCHMARK(BM_ArgsSearch);

// Equality filters on distinct names, one of which the event carries.
void BM_IngestEqualityFilters(benchmark::State& state) {
  const bool useIndex = state.range(1) != 0;
  Environment environment(Schema(), useIndex);
  for (int64_t i = 0; i < state.range(0); ++i) {
    const std::string name = i == 0 ? "bash" : "tool" + std::to_string(i);
    if (environment.AddRule("process where process.name == \"" + name + "\"", std::to_string(i)) != 0) {
      state.SkipWithError("rule refused");
      return;
    }
  }
  const auto event = Bash();
  std::vector<QueryMatch> matches;
  for (auto _ : state) {
    environment.IngestEvent(event, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_IngestEqualityFilters)
    ->ArgNames({"rules", "index"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1});

}  // namespace
