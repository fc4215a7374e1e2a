#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "FilterStandIn.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyConfigState.h"
#include "PolicyHooks.h"
#include "PolicyTestSupport.h"
#include "ResponseText.h"
#include "ScriptedArtifacts.h"
#include "Value.h"

// Registers one callback per component, in the order of the names.
template <template <int> class Component, int... I>
void RegisterEach(std::integer_sequence<int, I...>) {
  const ConfigureCallback callbacks[] = {&Component<I>::Configure...};
  for (int i = 0; i < PolicyConfig::kComponentCount; ++i) {
    EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback(PolicyConfig::kComponentOrder[i],
                                                          callbacks[i]),
              StatusCode::Success);
  }
}

// Every test starts with an empty registry, no parsed policy, quick waits and fresh
// process-wide application flags, and ends with the component stopped.
class PolicyCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PolicyConfigState& state = PolicyConfig::State();
    Policy::Stop();
    state.firstApplication = true;
    state.artifactsSeenComplete = false;
    state.applicationState = kPolicyNotApplied;
    artifacts = std::make_shared<ScriptedArtifacts>();
    hooks.agentConnected = [] { return true; };
    hooks.timings.connectivityStepMs = 1;
    hooks.timings.userDownloadPauseMs = 1;
    hooks.timings.reloadPeriodSeconds = 300;
    hooks.artifacts = artifacts;
    hooks.enqueueDocument = [this](const Value::Map& document) {
      std::lock_guard<std::mutex> hold(sentMutex);
      sent.push_back(document.ToJson());
    };
    PolicyConfig::SetHooks(hooks);
    FilterLib::FilterList::SetLoader(FilterStandIn());
    ASSERT_EQ(Policy::Start(), StatusCode::Success);
  }
  void TearDown() override {
    Policy::Stop();
    FilterLib::FilterList::SetLoader(nullptr);
    PolicyConfig::SetHooks(PolicyHooks());
  }

  // Loads a JSON fixture of tests/data.
  static Value::Map Load(const std::string& name);
  static std::string ReadText(const std::string& name);
  // Applies the configuration signed with the run-time key through the stored-configuration
  // road.
  StatusCode ApplySigned(const Value::Map& configuration) {
    Value::Map copy;
    copy.CopyFrom(configuration);
    EXPECT_EQ(PolicyTestSupport::Sign(copy), StatusCode::Success);
    stored.CopyFrom(copy);
    PolicyHooks withStore = PolicyConfig::GetHooks();
    withStore.loadStoredConfig = [this](Value::Map& out) { return out.CopyFrom(stored); };
    PolicyConfig::SetHooks(withStore);
    return PolicyConfig::ApplyConfigFromVault(nullptr);
  }
  // A minimal configuration with the six required items.
  static Value::Map Minimal(const std::string& linuxJson = "{}") {
    Value::Map policy;
    EXPECT_EQ(policy.ParseJson(R"({"revision":"1","hubrik":{"agent":{"id":"agent-1"},
        "host":{"id":"host-1"}},"output":{"file":{"path":"/dev/null"}},"inputs":[{"id":"policy-1","name":"minimal","revision":"4",
        "policy":{"linux":)" + linuxJson + "}}]}",
                               false),
              StatusCode::Success);
    return policy;
  }
  // The stored "Zivededi.policy.applied".
  static Value::Map Applied() {
    Value::Map document, applied;
    PolicyConfig::CopyPolicy(document);
    document.GetAtPath("Zivededi.policy.applied", applied);
    return applied;
  }
  static std::string Message(const Value::Map& applied, const std::string& action) {
    return ActionMessage(applied, action);
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> hold(sentMutex);
    return sent.size();
  }

  PolicyHooks hooks;
  std::shared_ptr<ScriptedArtifacts> artifacts;
  Value::Map stored;
  std::mutex sentMutex;
  std::vector<std::string> sent;
};
