#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FilterListLoad.h"
#include "Value.h"

namespace {

using FilterLib::CompiledSet;
using FilterLib::FilterIndex;
using RulqLib::FilterLibCompat::CompiledExceptionList;

// Indexable filters as exception lists hold them: half keyed by an exact process name, half by
// an executable pattern with a literal directory; each also tests the user.
std::string ListOf(int filters) {
  std::string out = R"({"entries":[)";
  for (int i = 0; i < filters; ++i) {
    if (i) out += ",";
    const std::string n = std::to_string(i);
    const std::string key =
        i % 2 == 0
            ? R"({"field":"process.name","operator":"included","type":"exact","value":["tool)" + n +
                  R"("]})"
            : R"({"field":"process.executable","operator":"included","type":"wildcard_caseless","value":["/opt/app)" +
                  n + R"(/*"]})";
    out += R"({"type":"simple","id":"f)" + n + R"(","entries":[)" + key +
           R"(,{"field":"user.name","operator":"included","type":"exact_caseless","value":["svc"]}]})";
  }
  return out + "]}";
}

Value::Map Parse(const std::string& text) {
  Value::Map map;
  if (map.ParseJson(text, false) != StatusCode::Success) std::abort();
  return map;
}

// An alert of a process one filter of every list lets through.
const Value::Map& Alert() {
  static const Value::Map alert = Parse(
      R"({"event":{"kind":"alert","code":"malicious_file"},"process":{"name":"tool4","pid":4242,)"
      R"("executable":"/opt/app3/bin/run","args":["run","--serve"],"parent":{"name":"init"}},)"
      R"("user":{"name":"SVC","id":"1001"},"host":{"name":"box"},)"
      R"("file":{"path":"/tmp/x","hash":{"sha256":"00"}},"rule":{"id":"r1","name":"x"}})");
  return alert;
}

struct Loaded {
  std::shared_ptr<CompiledExceptionList> set;
  std::shared_ptr<const FilterIndex> index;
};

const Loaded& LoadedList(int filters) {
  static std::map<int, Loaded> cache;
  auto [it, made] = cache.try_emplace(filters);
  if (made && FilterLib::LoadCompiledSet(Parse(ListOf(filters)), it->second.set,
                                         &it->second.index) != StatusCode::Success)
    std::abort();
  return it->second;
}

void BM_MatchesIndexed(benchmark::State& state) {
  const Loaded& loaded = LoadedList(static_cast<int>(state.range(0)));
  const CompiledSet set(loaded.set, loaded.index);
  for (auto _ : state) benchmark::DoNotOptimize(set.Matches(Alert()));
  if (!set.Matches(Alert())) state.SkipWithError("the alert matched no filter");
  std::vector<uint32_t> candidates;
  loaded.index->Candidates(Alert(), candidates);
  state.counters["candidates"] = static_cast<double>(candidates.size());
  state.counters["keyed"] = static_cast<double>(loaded.index->Keyed());
}
BENCHMARK(BM_MatchesIndexed)->Arg(10)->Arg(1000)->Arg(100000);

void BM_MatchesEveryFilter(benchmark::State& state) {
  const Loaded& loaded = LoadedList(static_cast<int>(state.range(0)));
  const CompiledSet set(loaded.set);
  for (auto _ : state) benchmark::DoNotOptimize(set.MatchesEvery(Alert()));
}
BENCHMARK(BM_MatchesEveryFilter)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Time and heap kept per filter, index included; the document's own text is parsed outside.
void BM_Load(benchmark::State& state) {
  const auto filters = static_cast<int>(state.range(0));
  const Value::Map document = Parse(ListOf(filters));
  double kept = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    Loaded loaded;
    if (FilterLib::LoadCompiledSet(document, loaded.set, &loaded.index) != StatusCode::Success)
      std::abort();
    kept = static_cast<double>(mallinfo2().uordblks - before);
    state.PauseTiming();
    loaded = {};
    state.ResumeTiming();
  }
  state.counters["bytes_per_filter"] = kept / filters;
  state.counters["filters"] = benchmark::Counter(filters * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Load)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
