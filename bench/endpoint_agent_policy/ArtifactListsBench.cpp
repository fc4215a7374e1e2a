// The list step of an application with the six list artifacts of 1,000 filters each: the first
// (every list compiled) and an unchanged second (digests compared only); and one trust question
// per call on 8 threads while the user trust list reloads, and with quiet lists.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "AgentGlobals.h"
#include "FilterListLoad.h"
#include "Log.h"
#include "PolicyArtifactLists.h"
#include "Trust.h"
#include "Value.h"

namespace {

std::string ListOf(const std::string& prefix, int filters) {
  std::string text = R"({"entries":[)";
  for (int i = 0; i < filters; ++i) {
    if (i != 0) text += ",";
    text += R"({"type":"simple","entries":[{"field":"user.name","type":"exact",)"
            R"("operator":"included","value":")" + prefix + std::to_string(i) + R"("}]})";
  }
  return text + "]}";
}

struct Sets {
  ArtifactMap user, global;
};

const Sets& SixLists() {
  static const Sets sets = [] {
    Sets s;
    s.user = {{"endpoint-exceptionlist-linux-v1", ListOf("ue", 1000)},
              {"endpoint-eventfilterlist-linux-v1", ListOf("uf", 1000)},
              {"endpoint-trustlist-linux-v1", ListOf("ut", 1000)}};
    s.global = {{"global-exceptionlist-linux", ListOf("ge", 1000)},
                {"global-trustlist-linux-v1", ListOf("gt", 1000)},
                {"global-eventfilterlist-linux-v1", ListOf("gf", 1000)}};
    return s;
  }();
  return sets;
}

void Apply(const Sets& sets) {
  Value::Map response;
  PolicyConfig::ApplyArtifactLists(response, "1", sets.user, "1", sets.global, "", "latest",
                                   "stable");
}

void Quiet() {
  Log::RemoveAllHandlers();
  FilterLib::InstallFilterListLoader();
}

void BM_ListsFirstApplication(benchmark::State& state) {
  Quiet();
  const Sets& sets = SixLists();
  for (auto _ : state) {
    state.PauseTiming();
    AppliedArtifactsState::SetUser("", {});
    AppliedArtifactsState::SetGlobal("", {});
    state.ResumeTiming();
    Apply(sets);
  }
}
BENCHMARK(BM_ListsFirstApplication)->Unit(benchmark::kMillisecond);

void BM_ListsUnchangedSecondApplication(benchmark::State& state) {
  Quiet();
  const Sets& sets = SixLists();
  Apply(sets);
  for (auto _ : state) Apply(sets);
}
BENCHMARK(BM_ListsUnchangedSecondApplication)->Unit(benchmark::kMillisecond);

void BM_IsTrustedDuringReloads(benchmark::State& state) {
  static std::atomic<bool> reloading{false};
  static std::thread reloader;
  if (state.thread_index() == 0) {
    Quiet();
    static Value::Map first, second;
    first.ParseJson(ListOf("a", 1000), false);
    second.ParseJson(ListOf("b", 1000), false);
    Trust::Set(&first, &first);
    reloading.store(true);
    reloader = std::thread([] {
      bool flip = false;
      while (reloading.load()) {
        Trust::Set(flip ? &first : &second, nullptr);
        flip = !flip;
      }
    });
  }
  Value::Map process;
  process.ParseJson(R"({"user":{"name":"a999"}})", false);
  for (auto _ : state) benchmark::DoNotOptimize(Trust::IsTrusted(process));
  if (state.thread_index() == 0) {
    reloading.store(false);
    reloader.join();
  }
}
BENCHMARK(BM_IsTrustedDuringReloads)->Threads(8)->UseRealTime();

// The same question with the lists left alone, for comparison.
void BM_IsTrustedQuietLists(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Quiet();
    static Value::Map list;
    list.ParseJson(ListOf("a", 1000), false);
    Trust::Set(&list, &list);
  }
  Value::Map process;
  process.ParseJson(R"({"user":{"name":"a999"}})", false);
  for (auto _ : state) benchmark::DoNotOptimize(Trust::IsTrusted(process));
}
BENCHMARK(BM_IsTrustedQuietLists)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
