#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Parser.h"

namespace {

struct Field {
  const char* path;
  bool text;
};

// The element paths of the event field inventories; text fields get string predicates, the
// others comparisons.
#define NV_FIELD(name, kind, bit, keyed, merge, copy, path, kdsKind, flag, kdsPath) \
  {path, std::string(#kind) == "Text" || std::string(#kind) == "Path"},
const std::vector<Field> kAllFields = {
#include "../../endpoint/events/EventFields.inc"
#include "../../endpoint/events/FileEventFields.inc"
#include "../../endpoint/events/NetworkEventFields.inc"
#include "../../endpoint/events/ProcessEventFields.inc"
};
#undef NV_FIELD

std::vector<Field> Fields() {
  std::vector<Field> fields;
  for (const Field& field : kAllFields)
    if (field.path != nullptr) fields.push_back(field);
  return fields;
}

std::string Condition(const Field& field, uint32_t n) {
  const std::string path = field.path;
  const std::string v = std::to_string(n % 97);
  if (field.text) {
    switch (n % 5) {
      case 0: return path + " : \"*tmp" + v + "*\"";
      case 1: return path + " like~ (\"/usr/bin/a" + v + "\", \"/bin/b*\")";
      case 2: return path + " regex \"[a-z]+" + v + ".*\"";
      case 3: return path + " in (\"a\", \"b" + v + "\", \"c\")";
      default: return "startswith~(" + path + ", \"x" + v + "\")";
    }
  }
  switch (n % 4) {
    case 0: return path + " == " + v;
    case 1: return path + " > " + v + " and " + path + " < 10000";
    case 2: return path + " in (1, 2, " + v + ")";
    default: return path + " != null";
  }
}

// 1,000 rules from templates: filters of two to four conditions, every fifth one a sequence.
std::vector<std::string> Rules() {
  const std::vector<Field> fields = Fields();
  std::vector<std::string> rules;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  auto filter = [&](const char* type) {
    std::string text = std::string(type) + " where ";
    const uint32_t count = 2 + next() % 3;
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) text += next() % 3 == 0 ? " or " : " and ";
      if (next() % 7 == 0) text += "not ";
      text += "(" + Condition(fields[next() % fields.size()], next()) + ")";
    }
    return text;
  };
  for (int i = 0; i < 1000; ++i) {
    if (i % 5 == 4)
      rules.push_back("sequence by process.entity_id with maxspan=" + std::to_string(1 + i % 50) +
                      "m [" + filter("process") + "] [" + filter("file") + "] with runs=2 [" +
                      filter("network") + "]");
    else
      rules.push_back(filter(i % 3 == 0 ? "process" : i % 3 == 1 ? "file" : "network"));
  }
  return rules;
}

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
