#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "ArtifactFixture.h"
#include "ArtifactManager.h"
#include "ManifestSignature.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"

namespace {

std::mutex gSeenMutex;
ArtifactMap gSeenByAlerts;
ArtifactMap gSeenByRules;

constexpr char kAlertsComponent[] = "alerts";
constexpr char kRulesComponent[] = "rulesEngine";

// A configure step that keeps the artifacts it was given.
template <ArtifactMap* kSeen, const char* kComponent>
StatusCode RecordArtifactsOf(const std::shared_ptr<const PolicySection>&,
                             const ArtifactMap& artifacts, Value::Map& response) {
  {
    std::lock_guard<std::mutex> hold(gSeenMutex);
    *kSeen = artifacts;
  }
  PolicyTestSupport::RecordActionsOf(kComponent, response);
  return StatusCode::Success;
}

std::string ReadRunFile(const std::string& name) {
  std::ifstream in(std::string(NORVANE_RUN_CONFIG_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class ArtifactPolicyTest : public ::testing::Test, public ArtifactFixtureBase {
 protected:
  void SetUp() override {
    PolicyTestSupport::ResetCore();
    // The policy names its own key; the built-in one signs nothing here.
    Artifacts::SetBuiltInManifestKey(ArtifactTestKit::MakeKey().publicPem);
    key = ArtifactTestKit::MakeKey();
  }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
    Artifacts::SetBuiltInManifestKey("");
  }

  Value::Map PolicyNaming(const std::string& userManifest) {
    Value::Map keyText;
    std::string escaped;
    for (char c : key.publicPem) {
      if (c == '\n') {
        escaped += "\\n";
      } else {
        escaped += c;
      }
    }
    const std::string host = server.Url().substr(std::string("http://").size());
    Value::Map document;
    EXPECT_EQ(document.ParseJson(
                  R"({"revision":"1","hubrik":{"protocol":"http","hosts":[")" + host +
                      R"("],"agent":{"id":"a"},"host":{"id":"h"}},"inputs":[{"id":"p",)"
                      R"("name":"n","revision":"1","artifact_manifest":)" +
                      userManifest +
                      R"(,"policy":{"linux":{"advanced":{"artifacts":{"global":{"base_url":")" +
                      server.Url() +
                      R"(","manifest_relative_url":"/manifest.zip","public_key":")" + escaped +
                      R"("}}}}}}]})",
                  false),
              StatusCode::Success);
    return document;
  }

  ManifestKey key;
};

TEST_F(ArtifactPolicyTest, AnAppliedPolicyInstallsBothSetsAndTheComponentsGetTheContents) {
  auto globalSet = ArtifactTestKit::FullSet(1);
  auto userSet = ArtifactTestKit::FullSet(2);
  const std::string userManifest = server.Publish(userSet, "1.0.2");
  server.PublishGlobal(server.Publish(globalSet, "1.0.0"), key, "g1");
  auto manager = std::make_shared<ArtifactManager>();
  manager->retryPauseMs = 1;

  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback(
                "alerts", &RecordArtifactsOf<&gSeenByAlerts, kAlertsComponent>),
            StatusCode::Success);
  Value::Map applied;
  PolicyTestSupport::SignAndApply(PolicyNaming(userManifest), applied, manager);
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "download_user_artifacts"),
            "Successfully downloaded user artifacts");
  EXPECT_TRUE(manager->HasGlobalSet());
  {
    std::lock_guard<std::mutex> hold(gSeenMutex);
    EXPECT_EQ(gSeenByAlerts["production-rules-linux-v1"],
              globalSet["production-rules-linux-v1"].content);
    EXPECT_EQ(gSeenByAlerts["endpoint-blocklist-linux-v1"],
              userSet["endpoint-blocklist-linux-v1"].content);
  }

  // Applied again: the installed sets serve it and nothing is downloaded.
  const size_t first = server.Seen().size();
  PolicyTestSupport::SignAndApply(PolicyNaming(userManifest), applied, manager);
  EXPECT_EQ(server.Seen().size(), first);
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "download_user_artifacts"),
            "Successfully downloaded user artifacts");

  // The update check with one changed global entry: one HEAD, the manifest and that artifact.
  globalSet["global-configuration-v1"].content = R"({"entries":[],"changed":1})";
  server.PublishGlobal(server.Publish(globalSet, "1.0.1"), key, "g2");
  ASSERT_EQ(manager->UpdateGlobalSet(key.publicPem, "latest"), StatusCode::Success);
  const std::vector<HttpSeen> seen = server.Seen();
  std::vector<std::string> asked;
  for (size_t i = first; i < seen.size(); ++i) {
    asked.push_back(seen[i].method + " " + seen[i].target);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD /manifest.zip", "GET /manifest.zip",
                                             "GET /a/global-configuration-v1"}));
  std::string content;
  EXPECT_EQ(manager->FindArtifact("global-configuration-v1", content), StatusCode::Success);
  EXPECT_EQ(content, globalSet["global-configuration-v1"].content);

  // Unchanged: one HEAD and nothing else.
  const size_t again = server.Seen().size();
  ASSERT_EQ(manager->UpdateGlobalSet(key.publicPem, "latest"), StatusCode::Success);
  EXPECT_EQ(server.Seen().size(), again + 1);
  EXPECT_EQ(server.Seen().back().method, "HEAD");
}

// The local run's configuration against the artifacts its server makes from the repository: a
// drifted user manifest, key path or rule file shows here rather than as a run without alerts.
TEST_F(ArtifactPolicyTest, TheRunConfigurationInstallsTheRunArtifacts) {
  const std::string dir = std::string(NORVANE_RUN_CONFIG_DIR) + "/run-artifacts";
  RunArtifacts::Serve(server, dir, key);
  const std::string keyPath = root.Path() + "/manifest-key.pem";
  {
    std::ofstream out(keyPath, std::ios::binary);
    out << key.publicPem;
  }
  std::string units = ReadRunFile("fake-agent-units.json");
  ASSERT_NE(units.find("http://127.0.0.1:8220"), std::string::npos);
  ASSERT_NE(units.find("/opt/norvane-run/manifest-key.pem"), std::string::npos);
  ReplaceAll(units, "http://127.0.0.1:8220", server.Url());
  ReplaceAll(units, "/opt/norvane-run/manifest-key.pem", keyPath);
  Value::Map parsedUnits;
  ASSERT_EQ(parsedUnits.ParseJson(units, false), StatusCode::Success);
  Value::Map source;
  ASSERT_EQ(parsedUnits.GetAtPath("units[0].config.source", source), StatusCode::Success);
  Value::Map hubrik;
  ASSERT_EQ(source.GetMap("hubrik", hubrik), StatusCode::Success);
  std::string sourceJson, hubrikJson;
  source.WriteJson(sourceJson);
  hubrik.WriteJson(hubrikJson);
  Value::Map document;
  ASSERT_EQ(document.ParseJson(R"({"revision":"1","hubrik":)" + hubrikJson + R"(,"inputs":[)" +
                                   sourceJson + "]}",
                               false),
            StatusCode::Success);
  std::string mode;
  EXPECT_EQ(document.GetAtPath("inputs[0].policy.linux.behavior_protection.mode", mode),
            StatusCode::Success);
  EXPECT_EQ(mode, "detect");

  auto manager = std::make_shared<ArtifactManager>();
  manager->retryPauseMs = 1;
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback(
                "rulesEngine", &RecordArtifactsOf<&gSeenByRules, kRulesComponent>),
            StatusCode::Success);
  Value::Map applied;
  PolicyTestSupport::SignAndApply(document, applied, manager);
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "download_user_artifacts"),
            "Successfully downloaded user artifacts");
  EXPECT_EQ(PolicyTestSupport::ActionMessage(applied, "download_global_artifacts"),
            "Global artifacts are available for use");
  EXPECT_TRUE(manager->HasGlobalSet());
  std::lock_guard<std::mutex> hold(gSeenMutex);
  EXPECT_EQ(gSeenByRules["production-rules-linux-v1"],
            ReadRunFile("run-artifacts/production-rules-linux-v1.json"));
  EXPECT_NE(gSeenByRules["production-rules-linux-v1"].find("norvane-demo"), std::string::npos);
}

}  // namespace


namespace {

// Applies a policy whose QA section names the roll-out API at url with caPem and switches the
// manifest override on.
void ApplyQaRolloutPolicy(const std::string& url, const std::string& caPem) {
  Value::Map document;
  ASSERT_EQ(document.ParseJson(
                R"({"revision":"1","hubrik":{"agent":{"id":"agent-7"},"host":{"id":"h"}},)"
                R"("inputs":[{"id":"p","name":"n","revision":"1","policy":{}}]})",
                false),
            StatusCode::Success);
  const std::string qa = "inputs[0].policy.linux.advanced.qa.staged_artifacts_rollout_";
  ASSERT_EQ(document.SetAtPath("inputs[0].policy.meta.cluster_uuid", true, "cluster-9"),
            StatusCode::Success);
  ASSERT_EQ(document.SetAtPath(qa + "api_url", true, url), StatusCode::Success);
  ASSERT_EQ(document.SetAtPath(qa + "api_tls_certificate", true, caPem), StatusCode::Success);
  ASSERT_EQ(document.SetAtPath(qa + "allow_manifest_config_override", true, true),
            StatusCode::Success);
  Value::Map applied;
  PolicyTestSupport::SignAndApply(document, applied);
}

// The QA mode's roll-out API settings come from the applied policy, as the service parses it;
// outside QA mode they are ignored.
TEST(ArtifactPolicyQaTest, TheQaRolloutApiUrlAndCaComeFromTheAppliedPolicy) {
  PolicyTestSupport::ResetCore();
  ArtifactServer secure(true);
  ArtifactServer plain;
  const std::string answer =
      R"({"manifest_type":"staged","manifest_path":"http://127.0.0.1/s/m.zip"})";
  secure.SetBody("/v1/manifest", answer);
  plain.SetBody("/v1/manifest", answer);
  ASSERT_NO_FATAL_FAILURE(ApplyQaRolloutPolicy(secure.Url(), secure.caPem));

  for (const bool qaMode : {true, false}) {
    SCOPED_TRACE(qaMode ? "QA mode" : "outside QA mode");
    ArtifactManager manager;
    manager.qaMode = [qaMode] { return qaMode; };
    manager.cloudManifestApiUrl = plain.Url();
    const ArtifactManager::CloudApiRequest request = manager.cloudApiRequest();
    EXPECT_EQ(request.baseUrl, qaMode ? secure.Url() : plain.Url());
    EXPECT_EQ(request.extraCaPem, qaMode ? secure.caPem : "");
    const size_t securePosts = secure.Count("POST", "/v1/manifest");
    const size_t plainPosts = plain.Count("POST", "/v1/manifest");
    std::string type, path;
    ASSERT_EQ(manager.QueryManifestCloudApi(type, path), StatusCode::Success);
    EXPECT_EQ(type, "staged");
    EXPECT_EQ(secure.Count("POST", "/v1/manifest") - securePosts, qaMode ? 1u : 0u);
    EXPECT_EQ(plain.Count("POST", "/v1/manifest") - plainPosts, qaMode ? 0u : 1u);
    const std::vector<HttpSeen> seen = (qaMode ? secure : plain).Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(HeaderValue(seen.back().head, "X-Norvane-Cluster-ID"), "cluster-9");
    EXPECT_EQ(HeaderValue(seen.back().head, "X-Norvane-Zivededi-ID"), "agent-7");
  }
  Policy::Stop();
  PolicyConfig::SetHooks(PolicyHooks());
}

// Every health event counts as posted, so an eligible host asks the cloud API each cycle.
class QaCyclePostedPort : public RolloutHealthPort {
 public:
  bool SendAbort(const std::string&) override { return true; }
  bool SendPing(const std::string&) override { return true; }
  bool SendBegin(const std::string&) override { return true; }
};

class ArtifactQaMonitorTest : public ::testing::Test, public ArtifactFixtureBase {
 protected:
  void SetUp() override { PolicyTestSupport::ResetCore(); }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
  }
};

// QA mode switches on and off between monitor cycles: the API of the QA section, its override
// switch and the short interval hold only for the cycles that run while it is on.
TEST_F(ArtifactQaMonitorTest, TheMonitorReadsTheQaModeEachCycle) {
  ArtifactServer secure(true);
  ArtifactServer plain;
  const std::string answer =
      R"({"manifest_type":"stable","manifest_path":")" + server.Url() + R"(/manifest.zip"})";
  secure.SetBody("/v1/manifest", answer);
  plain.SetBody("/v1/manifest", answer);
  ASSERT_NO_FATAL_FAILURE(ApplyQaRolloutPolicy(secure.Url(), secure.caPem));
  global.interval = 120;

  auto manager = NewManager();
  manager->cloudManifestApiUrl = plain.Url();
  manager->rollout->SetHealthPort(std::make_shared<QaCyclePostedPort>());
  manager->rollout->takePolicyFailure = [] { return false; };
  manager->rollout->uptime = [](uint64_t& seconds) {
    seconds = 86400;
    return true;
  };
  std::atomic<bool> qa{false};
  manager->qaMode = [&qa] { return qa.load(); };
  std::mutex mutex;
  std::vector<bool> overrides;
  const std::function<RolloutPolicyView()> fromPolicy = manager->rolloutPolicy;
  manager->rolloutPolicy = [&] {
    RolloutPolicyView view = fromPolicy();
    {
      std::lock_guard<std::mutex> hold(mutex);
      overrides.push_back(view.qaOverride);
    }
    view.stagedFeatureGranted = true;
    view.diagnosticsEnabled = true;
    view.telemetryRestricted = false;
    view.customized = false;
    return view;
  };

  // The mode during each check; the sleep before a check follows the mode of the one before.
  const std::vector<bool> modes = {false, true, false};
  std::condition_variable done;
  std::vector<uint64_t> sleeps;
  std::vector<size_t> securePosts, plainPosts;
  manager->monitorWait = [&](uint64_t ms) -> uint8_t {
    std::lock_guard<std::mutex> hold(mutex);
    sleeps.push_back(ms / 1000);
    securePosts.push_back(secure.Count("POST", "/v1/manifest"));
    plainPosts.push_back(plain.Count("POST", "/v1/manifest"));
    if (sleeps.size() <= modes.size()) {
      qa = modes[sleeps.size() - 1];
      return 0;
    }
    done.notify_all();
    return WaitEvent::Stopped;
  };
  ASSERT_EQ(manager->StartMonitor(), StatusCode::Success);
  {
    std::unique_lock<std::mutex> hold(mutex);
    EXPECT_TRUE(done.wait_for(hold, std::chrono::seconds(60),
                              [&] { return sleeps.size() > modes.size(); }));
  }
  manager->StopMonitor();

  EXPECT_EQ(sleeps, (std::vector<uint64_t>{300, 300, 120, 300}));
  EXPECT_EQ(overrides, modes);
  EXPECT_EQ(securePosts, (std::vector<size_t>{0, 0, 1, 1}));
  EXPECT_EQ(plainPosts, (std::vector<size_t>{0, 1, 1, 2}));
  EXPECT_EQ(manager->GetManifestType(), "stable");
}

}  // namespace
