#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GeneratedRules.h"
#include "Parser.h"

namespace {

using GeneratedRules::Rules;

void ParseAll(benchmark::State& state, const std::vector<std::string>& rules) {
  for (const std::string& rule : rules) {
    std::shared_ptr<RulqLib::Ast::Query> query;
    if (RulqLib::Parser::ParseQuery(rule.c_str(), query) != 0) {
      state.SkipWithError(rule.c_str());
      return;
    }
    benchmark::DoNotOptimize(query);
  }
}

// Registered first: the first pass of the process, before any prediction cache is warm.
void BM_ColdFirstPass1000Rules(benchmark::State& state) {
  const std::vector<std::string> rules = Rules();
  for (auto _ : state) ParseAll(state, rules);
}
BENCHMARK(BM_ColdFirstPass1000Rules)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Warm1000Rules(benchmark::State& state) {
  const std::vector<std::string> rules = Rules();
  size_t bytes = 0;
  for (const std::string& rule : rules) bytes += rule.size();
  for (auto _ : state) ParseAll(state, rules);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules.size()));
  state.counters["bytes_per_rule"] = static_cast<double>(bytes) / static_cast<double>(rules.size());
}
BENCHMARK(BM_Warm1000Rules)->Unit(benchmark::kMillisecond);

void BM_OneShortRule(benchmark::State& state) {
  const std::string rule =
      "process where process.name == \"bash\" and process.parent.name : \"*ssh*\"";
  for (auto _ : state) ParseAll(state, {rule});
}
BENCHMARK(BM_OneShortRule)->Unit(benchmark::kMicrosecond);

void BM_InList2000Members(benchmark::State& state) {
  std::string rule = "process where process.pid in (";
  for (int i = 0; i < 2000; ++i) rule += (i ? ", " : "") + std::to_string(i * 7);
  rule += ")";
  for (auto _ : state) ParseAll(state, {rule});
}
BENCHMARK(BM_InList2000Members)->Unit(benchmark::kMillisecond);

}  // namespace
