#include <benchmark/benchmark.h>

#include <string>

#include "Environment.h"
#include "FilterRun.h"

namespace {

using namespace RulqLib;
using FilterRun::Bash;
using FilterRun::Schema;

void RunFilter(benchmark::State& state, const std::string& text) { FilterRun::Run(state, text); }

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
  FilterRun::Ingest(state, environment);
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
