#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "EventSchema.h"
#include "GeneratedRules.h"
#include "Parser.h"

namespace {

// Analysis rewrites the tree, so every pass parses fresh trees with the clock stopped.
void AnalyzeAll(benchmark::State& state, bool ownKinds) {
  const EventSchema schema = EventSchema::Build();
  const std::vector<std::string> rules = GeneratedRules::Rules(ownKinds);
  std::vector<std::shared_ptr<RulqLib::Ast::Query>> queries(rules.size());
  int64_t accepted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < rules.size(); ++i) {
      queries[i].reset();
      if (RulqLib::Parser::ParseQuery(rules[i].c_str(), queries[i]) != 0) {
        state.SkipWithError(rules[i].c_str());
        return;
      }
    }
    accepted = 0;
    state.ResumeTiming();
    for (const auto& query : queries)
      if (query->Analyze(schema) == 0) ++accepted;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules.size()));
  state.counters["accepted"] = static_cast<double>(accepted);
}

// The parsing benchmark's rules as they stand: fields of other kinds and calls are refused.
void BM_Analyze1000Rules(benchmark::State& state) { AnalyzeAll(state, false); }
BENCHMARK(BM_Analyze1000Rules)->Unit(benchmark::kMillisecond);

// The same shapes with each filter's own fields, so nearly every rule is analysed in full.
void BM_Analyze1000RulesOwnKinds(benchmark::State& state) { AnalyzeAll(state, true); }
BENCHMARK(BM_Analyze1000RulesOwnKinds)->Unit(benchmark::kMillisecond);

}  // namespace
