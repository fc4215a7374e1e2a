#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyConfigState.h"
#include "PolicyHooks.h"
#include "PolicyTestSupport.h"
#include "Value.h"

// An artifact manager with scripted user downloads: each call takes the next status, the last
// one repeats. The sets hold the six list artifacts, empty.
class FakeArtifacts : public ArtifactsPort {
 public:
  StatusCode GetSetInfo(int32_t kind, std::string& version, ArtifactMap& artifacts,
                        std::string& type) override {
    std::lock_guard<std::mutex> hold(mutex_);
    artifacts.clear();
    type = "stable";
    if (kind == kGlobalArtifacts) {
      if (!globalSet) return StatusCode::NotFound;
      version = "1.0.0";
      for (const char* name : {"global-exceptionlist-linux", "global-trustlist-linux-v1",
                               "global-eventfilterlist-linux-v1"}) {
        artifacts[name] = R"({"entries":[]})";
      }
      return StatusCode::Success;
    }
    if (!userInstalled) return StatusCode::NotFound;
    version = "1.0.2";
    for (const char* name : {"endpoint-trustlist-linux-v1", "endpoint-exceptionlist-linux-v1",
                             "endpoint-eventfilterlist-linux-v1"}) {
      artifacts[name] = R"({"entries":[]})";
    }
    return StatusCode::Success;
  }
  bool HasGlobalSet() override { return globalSet; }
  StatusCode InitializeDefaults(const std::string&) override { return StatusCode::Success; }
  StatusCode DownloadUserSet(const std::string&) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++downloads;
    StatusCode status = StatusCode::Success;
    if (!userStatuses.empty()) {
      status = userStatuses.front();
      if (userStatuses.size() > 1) userStatuses.pop_front();
    }
    if (status == StatusCode::Success) userInstalled = true;
    return status;
  }
  StatusCode RemoveUserSet(bool& existed) override {
    existed = userInstalled;
    userInstalled = false;
    return StatusCode::Success;
  }
  StatusCode UpdateGlobalSet(const std::string&, const std::string&) override {
    return StatusCode::DownloadFailed;
  }
  std::string GetSnapshot() override { return ""; }
  std::string GetManifestType() override { return "stable"; }
  void SetGlobalManifestEtag(const std::string&) override {}

  bool globalSet = true;
  bool userInstalled = false;
  std::deque<StatusCode> userStatuses;
  int downloads = 0;

 private:
  std::mutex mutex_;
};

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
    artifacts = std::make_shared<FakeArtifacts>();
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
    ASSERT_EQ(Policy::Start(), StatusCode::Success);
  }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
  }

  // Loads a JSON fixture of tests/data.
  static Value::Map Load(const std::string& name);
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
  size_t SentCount() {
    std::lock_guard<std::mutex> hold(sentMutex);
    return sent.size();
  }

  PolicyHooks hooks;
  std::shared_ptr<FakeArtifacts> artifacts;
  Value::Map stored;
  std::mutex sentMutex;
  std::vector<std::string> sent;
};
