// One application of the full fixture through the stored-configuration road, and one
// re-application, with both artifact sets in place, the agent up and all 18 components
// registered (recording their actions only), as the policy core costs without its components.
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
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) +
                   "/endpoint/agent/policy/tests/data/policy-full.json");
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
    if (PolicyConfig::ApplyInitialConfig(policy, nullptr) != StatusCode::Success) {
      state.SkipWithError("the application failed");
      break;
    }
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
    if (PolicyConfig::ReapplyCurrentPolicy(out, false) != StatusCode::Success) {
      state.SkipWithError("the re-application failed");
      break;
    }
  }
  Policy::Stop();
}
BENCHMARK(BM_Reapply)->Unit(benchmark::kMillisecond);

}  // namespace
