// One application of the full fixture through the stored-configuration road, and one
// re-application, with both artifact sets in place, the agent up and all 18 components
// registered (doing nothing), as the policy core costs without its components.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Log.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyTestSupport.h"
#include "ScriptedArtifacts.h"
#include "Value.h"

namespace {

Value::Map LoadFixture() {
  const std::string here = __FILE__;
  const std::string path = here.substr(0, here.rfind('/')) +
                           "/../../endpoint/agent/policy/tests/data/policy-full.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Value::Map document;
  document.ParseJson(text.str(), false);
  return document;
}

void Prepare(Value::Map& signedPolicy) {
  Log::RemoveAllHandlers();
  PolicyTestSupport::UseQuickHooks();
  PolicyHooks hooks = PolicyConfig::GetHooks();
  auto artifacts = std::make_shared<ScriptedArtifacts>();
  artifacts->InstallUserSet();
  hooks.artifacts = artifacts;
  PolicyConfig::SetHooks(hooks);
  PolicyTestSupport::ResetCore();
  PolicyTestSupport::FillEmptySlots();
  signedPolicy = LoadFixture();
  PolicyTestSupport::Sign(signedPolicy);
}

void BM_Apply(benchmark::State& state) {
  Value::Map policy;
  Prepare(policy);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PolicyConfig::ApplyInitialConfig(policy, nullptr));
  }
  Policy::Stop();
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond);

void BM_Reapply(benchmark::State& state) {
  Value::Map policy;
  Prepare(policy);
  PolicyConfig::ApplyInitialConfig(policy, nullptr);
  for (auto _ : state) {
    Value::Map out;
    benchmark::DoNotOptimize(PolicyConfig::ReapplyCurrentPolicy(out, false));
  }
  Policy::Stop();
}
BENCHMARK(BM_Reapply)->Unit(benchmark::kMillisecond);

}  // namespace
