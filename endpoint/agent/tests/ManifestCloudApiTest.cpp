#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sys/stat.h>

#include "ArtifactFixture.h"
#include "ArtifactManager.h"
#include "Environment.h"
#include "File.h"
#include "ManifestSignature.h"
#include "PolicyConfig.h"
#include "Value.h"

namespace {

using ArtifactTestKit::FullSet;

bool CloudTestExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Keeps the begin events; every health event counts as posted.
class BeginRecordingPort : public RolloutHealthPort {
 public:
  bool SendAbort(const std::string&) override { return true; }
  bool SendPing(const std::string&) override { return true; }
  bool SendBegin(const std::string& message) override {
    std::lock_guard<std::mutex> hold(mutex);
    begins.push_back(message);
    return true;
  }
  std::vector<std::string> Begins() {
    std::lock_guard<std::mutex> hold(mutex);
    return begins;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> begins;
};

// Keeps the abort reasons and begin messages; every event counts as posted.
class AbortRecordingPort : public RolloutHealthPort {
 public:
  bool SendAbort(const std::string& reason) override {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("abort " + reason + (note ? " " + note() : ""));
    return true;
  }
  bool SendPing(const std::string&) override { return true; }
  bool SendBegin(const std::string&) override {
    std::lock_guard<std::mutex> hold(mutex);
    events.push_back("begin");
    return true;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
  // What the abort events also record of the moment they are sent.
  std::function<std::string()> note;

 private:
  std::mutex mutex;
  std::vector<std::string> events;
};

// 12:34:56 into an hour of UTC: the monitor's start offset is 2096 seconds.
constexpr int64_t kCloudTestStartNs = (1800000000ll + 34 * 60 + 56) * 1000000000ll;
constexpr uint64_t kCloudTestOffset = 34 * 60 + 56;

class ManifestCloudApiTest : public ::testing::Test, public ArtifactFixtureBase {
 protected:
  void SetUp() override {
    key = ArtifactTestKit::MakeKey();
    Artifacts::SetBuiltInManifestKey(key.publicPem);
  }
  void TearDown() override { Artifacts::SetBuiltInManifestKey(""); }

  std::shared_ptr<ArtifactManager> CloudManager(const std::string& cluster = "cluster-1",
                                                const std::string& agent = "agent-1") {
    auto manager = NewManager();
    manager->cloudApiRequest = [this, cluster, agent] {
      ArtifactManager::CloudApiRequest request;
      request.baseUrl = cloud.Url();
      request.clusterId = cluster;
      request.agentId = agent;
      request.channel = "beta";
      return request;
    };
    return manager;
  }
  std::string Assignment(const std::string& type, const std::string& path) {
    return "{\"manifest_type\":\"" + type + "\",\"manifest_path\":\"" + path + "\"}";
  }
  // A signed archive of manifest at path of the artifact server.
  void ServeArchive(const std::string& path, const std::string& manifest,
                    const std::string& etag) {
    server.SetBody(path,
                   ArtifactTestKit::Zip({{"manifest.json", manifest},
                                         {"manifest.sig", ArtifactTestKit::Sign(key, manifest)}}),
                   200, "ETag: \"" + etag + "\"\r\n");
  }
  size_t CloudCalls() { return cloud.Count("POST", "/v1/manifest"); }
  // An eligible host (until `eligible` says otherwise) on an installed stable set.
  std::shared_ptr<ArtifactManager> MonitoredManager(const std::string& stableManifest,
                                                    std::shared_ptr<RolloutHealthPort> port) {
    auto manager = CloudManager();
    EXPECT_EQ(manager->ProcessManifest(Buffer(stableManifest),
                                       Buffer(ArtifactTestKit::Sign(key, stableManifest)),
                                       "stable-1", "", "latest", 1),
              StatusCode::Success);
    manager->rollout->SetHealthPort(std::move(port));
    manager->rollout->takePolicyFailure = [] { return false; };
    manager->rolloutPolicy = [this] {
      RolloutPolicyView view;
      view.stagedFeatureGranted = true;
      view.telemetryRestricted = !eligible.load();
      return view;
    };
    manager->policyParsed = [] { return true; };
    manager->realTimeNs = [] { return kCloudTestStartNs; };
    manager->rollout->uptime = [](uint64_t& seconds) {
      seconds = 86400;
      return true;
    };
    return manager;
  }
  // Runs the monitor for `cycles` cycles; before cycle n, beforeCycle(n) (from 0). Returns every
  // sleep, in seconds, the last one being where the run stopped.
  std::vector<uint64_t> RunCycles(ArtifactManager& manager, size_t cycles,
                                  const std::function<void(size_t)>& beforeCycle) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<uint64_t> sleeps;
    manager.monitorWait = [&](uint64_t ms) -> uint8_t {
      std::lock_guard<std::mutex> hold(mutex);
      sleeps.push_back(ms / 1000);
      if (sleeps.size() <= cycles) {
        beforeCycle(sleeps.size() - 1);
        return 0;
      }
      done.notify_all();
      return WaitEvent::Stopped;
    };
    EXPECT_EQ(manager.StartMonitor(), StatusCode::Success);
    {
      std::unique_lock<std::mutex> hold(mutex);
      EXPECT_TRUE(done.wait_for(hold, std::chrono::seconds(60),
                                [&] { return sleeps.size() > cycles; }));
    }
    manager.StopMonitor();
    return sleeps;
  }
  // Nothing installed, and the staged source serving version "2-staged".
  void FreshRootAndStagedArchive() {
    PlatformFile::RemoveTree(root.Path() + "/state");
    PlatformFile::RemoveTree(root.Path() + "/cache");
    ServeArchive("/staged/manifest.zip", server.Publish(FullSet(1), "2-staged"), "staged-1");
  }
  std::string StagedDirectory() { return root.Path() + "/cache/artifacts/staged-global-artifacts"; }

  std::atomic<bool> eligible{true};

  ManifestKey key;
  ArtifactServer cloud;
};

TEST_F(ManifestCloudApiTest, TheApiAnswerDecidesTheManifestType) {
  const std::string staged = server.Url() + "/staged/manifest.zip";
  struct Case {
    const char* name;
    int code;
    std::string body;
    StatusCode status;
    bool switched;
    std::string type;
    // Where the manifest check went afterwards.
    std::string checked;
  } cases[] = {
      {"a staged type", 200, Assignment("staged", staged), StatusCode::Success, true, "staged",
       "/staged/manifest.zip"},
      {"stable", 200, Assignment("stable", server.Url() + "/other.zip"), StatusCode::Success,
       false, "stable", "/manifest.zip"},
      {"no type", 200, "{\"manifest_path\":\"" + staged + "\"}",
       StatusCode::CouldNotCreateAValidResponse, false, "stable", "/manifest.zip"},
      {"an empty path", 200, Assignment("staged", ""), StatusCode::CouldNotCreateAValidResponse,
       false, "stable", "/manifest.zip"},
      {"not JSON", 200, "staged please", StatusCode::CouldNotCreateAValidResponse, false,
       "stable", "/manifest.zip"},
      {"refused", 403, "{\"error\":\"no\"}", StatusCode::HttpNon200, false, "stable",
       "/manifest.zip"},
      {"404", 404, "", StatusCode::HttpNon200, false, "stable", "/manifest.zip"},
      {"500", 500, "oops", StatusCode::HttpNon200, false, "stable", "/manifest.zip"},
      {"a path without a scheme", 200, Assignment("staged", "/staged/manifest.zip"),
       StatusCode::Success, false, "stable", "/manifest.zip"},
      {"a local file", 200, Assignment("staged", "file://localhost/staged/manifest.zip"),
       StatusCode::Success, false, "stable", "/manifest.zip"},
      {"a path without a folder", 200, Assignment("staged", server.Url()), StatusCode::Success,
       false, "stable", "/manifest.zip"},
      {"over-size", 200, std::string(10485761, ' '), StatusCode::TooBig, false, "stable",
       "/manifest.zip"},
  };
  server.SetBody("/manifest.zip", "zip", 200, "ETag: \"stable-1\"\r\n");
  server.SetBody("/staged/manifest.zip", "zip", 200, "ETag: \"staged-1\"\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.SetBody("/v1/manifest", c.body, c.code);
    auto manager = CloudManager();
    std::string type, path;
    EXPECT_EQ(manager->QueryManifestCloudApi(type, path), c.status);
    const size_t before = server.Count("HEAD", c.checked);
    bool switched = true, checked = false, fresh = false;
    EXPECT_EQ(manager->AssignManifestType(switched, checked, fresh), StatusCode::Success);
    EXPECT_EQ(switched, c.switched);
    EXPECT_EQ(manager->GetManifestType(), c.type);
    EXPECT_TRUE(checked && fresh) << "nothing is installed";
    EXPECT_EQ(server.Count("HEAD", c.checked), before + 1);
  }
}

TEST_F(ManifestCloudApiTest, TheRequestCarriesVersionChannelAndIdentities) {
  cloud.SetBody("/v1/manifest", Assignment("staged", server.Url() + "/s.zip"));
  auto manager = CloudManager();
  std::string type, path;
  ASSERT_EQ(manager->QueryManifestCloudApi(type, path), StatusCode::Success);
  EXPECT_EQ(type, "staged");
  EXPECT_EQ(path, server.Url() + "/s.zip");
  const std::vector<HttpSeen> seen = cloud.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(HeaderValue(seen[0].head, "X-Norvane-Cluster-ID"), "cluster-1");
  EXPECT_EQ(HeaderValue(seen[0].head, "X-Norvane-Zivededi-ID"), "agent-1");
  EXPECT_EQ(HeaderValue(seen[0].head, "Content-Type"), "application/json");
  EXPECT_EQ(HeaderValue(seen[0].head, "Authorization"), "");
  Value::Map body;
  ASSERT_EQ(body.ParseJson(seen[0].body, false), StatusCode::Success) << seen[0].body;
  std::string version, os, channel;
  EXPECT_EQ(body.GetString("endpoint_version", version), StatusCode::Success);
  EXPECT_EQ(version, Environment::GetVersion());
  EXPECT_EQ(body.GetString("os_type", os), StatusCode::Success);
  EXPECT_EQ(os, "linux");
  EXPECT_EQ(body.GetString("release_channel", channel), StatusCode::Success);
  EXPECT_EQ(channel, "beta");
}

// Over HTTPS the API is trusted through the extra CA alone, not through the global source's.
TEST_F(ManifestCloudApiTest, TheApiOverTlsNeedsItsOwnCa) {
  ArtifactServer secure(true);
  secure.SetBody("/v1/manifest", Assignment("staged", server.Url() + "/s.zip"));
  for (const bool withCa : {true, false}) {
    SCOPED_TRACE(withCa ? "its CA added" : "only the source's CA");
    global.tls = TlsConfig();
    ASSERT_EQ(global.tls.LoadCaBundle(secure.caPem), StatusCode::Success);
    auto manager = NewManager();
    manager->cloudApiRequest = [&secure, withCa] {
      ArtifactManager::CloudApiRequest request;
      request.baseUrl = secure.Url();
      request.extraCaPem = withCa ? secure.caPem : "";
      request.clusterId = "cluster-1";
      request.agentId = "agent-1";
      return request;
    };
    std::string type, path;
    const StatusCode status = manager->QueryManifestCloudApi(type, path);
    EXPECT_EQ(static_cast<int32_t>(status), withCa ? 0 : -253) << StatusCode::GetName(status);
    EXPECT_EQ(type, withCa ? "staged" : "");
  }
}

// Without either identity, or while the roll-out does not allow it, the API is not asked.
TEST_F(ManifestCloudApiTest, NoRequestWhenNotAllowed) {
  cloud.SetBody("/v1/manifest", Assignment("staged", server.Url() + "/s.zip"));
  server.SetBody("/manifest.zip", "zip", 200, "ETag: \"stable-1\"\r\n");
  server.SetBody("/s.zip", "zip", 200, "ETag: \"staged-1\"\r\n");
  for (const auto& [cluster, agent] :
       {std::pair<std::string, std::string>{"", "agent-1"}, {"cluster-1", ""}}) {
    auto manager = CloudManager(cluster, agent);
    std::string type, path;
    EXPECT_EQ(manager->QueryManifestCloudApi(type, path),
              StatusCode::RequestedFeatureIsNotConfigured);
    EXPECT_TRUE(type.empty());
  }
  EXPECT_EQ(CloudCalls(), 0u);

  // Assigned a staged type, then no longer allowed: back to stable without asking.
  auto manager = CloudManager();
  bool switched = false, checked = false, fresh = false;
  ASSERT_EQ(manager->AssignManifestType(switched, checked, fresh), StatusCode::Success);
  ASSERT_EQ(manager->GetManifestType(), "staged");
  manager->useCloudManifestApi = false;
  const size_t heads = server.Count("HEAD", "/manifest.zip");
  EXPECT_EQ(manager->AssignManifestType(switched, checked, fresh), StatusCode::Success);
  EXPECT_FALSE(switched);
  EXPECT_EQ(manager->GetManifestType(), "stable");
  EXPECT_EQ(CloudCalls(), 1u);
  EXPECT_EQ(server.Count("HEAD", "/manifest.zip"), heads + 1);

  // Allowed again, the cloud now says stable: no switch, and the stable source is checked.
  manager->useCloudManifestApi = true;
  ASSERT_EQ(manager->AssignManifestType(switched, checked, fresh), StatusCode::Success);
  ASSERT_EQ(manager->GetManifestType(), "staged");
  cloud.SetBody("/v1/manifest", Assignment("stable", server.Url() + "/manifest.zip"));
  EXPECT_EQ(manager->AssignManifestType(switched, checked, fresh), StatusCode::Success);
  EXPECT_FALSE(switched);
  EXPECT_EQ(manager->GetManifestType(), "stable");
  EXPECT_EQ(server.Count("HEAD", "/manifest.zip"), heads + 2);
}

// Monitor cycles on an eligible host that the cloud assigns a staged type; in the second the
// staged source serves a new archive that cannot be used.
TEST_F(ManifestCloudApiTest, TheMonitorInstallsOrRevertsTheStagedManifest) {
  const std::string stableManifest = server.Publish(FullSet(1), "1");
  server.PublishGlobal(stableManifest, key, "stable-1");
  cloud.SetBody("/v1/manifest", Assignment("staged", server.Url() + "/staged/manifest.zip"));
  const std::string stagedManifest = server.Publish(FullSet(1), "2-staged");
  // Checked fine, but its download fails: the archive holds no signature.
  const auto serveUnsigned = [&](const std::string& etag) {
    server.SetBody("/staged/manifest.zip",
                   ArtifactTestKit::Zip({{"manifest.json", stagedManifest}}), 200,
                   "ETag: \"" + etag + "\"\r\n");
  };
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "staged manifest served" : "staged manifest unusable");
    PlatformFile::RemoveTree(root.Path() + "/state");
    PlatformFile::RemoveTree(root.Path() + "/cache");
    PolicyConfig::SetGlobalArtifactsUpToDate(false);
    if (served) {
      ServeArchive("/staged/manifest.zip", stagedManifest, "staged-1");
    } else {
      serveUnsigned("staged-1");
    }
    auto manager = CloudManager();
    ASSERT_EQ(manager->ProcessManifest(Buffer(stableManifest),
                                       Buffer(ArtifactTestKit::Sign(key, stableManifest)),
                                       "stable-1", "", "latest", 1),
              StatusCode::Success);
    auto port = std::make_shared<BeginRecordingPort>();
    manager->rollout->SetHealthPort(port);
    manager->rollout->takePolicyFailure = [] { return false; };
    manager->rolloutPolicy = [] {
      RolloutPolicyView view;
      view.stagedFeatureGranted = true;
      view.telemetryRestricted = false;
      return view;
    };
    manager->policyParsed = [] { return true; };
    std::mutex mutex;
    std::condition_variable done;
    size_t waits = 0;
    manager->monitorWait = [&](uint64_t) -> uint8_t {
      std::lock_guard<std::mutex> hold(mutex);
      if (++waits == 2) serveUnsigned("staged-2");
      if (waits < 3) return 0;
      done.notify_all();
      return WaitEvent::Stopped;
    };
    ASSERT_EQ(manager->StartMonitor(), StatusCode::Success);
    {
      std::unique_lock<std::mutex> hold(mutex);
      EXPECT_TRUE(done.wait_for(hold, std::chrono::seconds(30), [&] { return waits >= 3; }));
    }
    manager->StopMonitor();

    EXPECT_EQ(CloudTestExists(root.Path() + "/state/artifacts/global-artifacts/manifest.json"),
              true);
    EXPECT_EQ(CloudTestExists(root.Path() + "/cache/artifacts/staged-global-artifacts"), served);
    EXPECT_EQ(manager->GetManifestType(), served ? "staged" : "stable");
    EXPECT_EQ(manager->useCloudManifestApi.load(), served);
    std::string version, type;
    ArtifactMap contents;
    ASSERT_EQ(manager->CheckAvailability(version, contents, 1, type), StatusCode::Success);
    EXPECT_EQ(version, served ? "2-staged" : "1");
    EXPECT_EQ(type, served ? "staged" : "stable");
    // A failure on a type assigned earlier still begins; one just assigned reverts instead.
    EXPECT_EQ(port->Begins(), served ? std::vector<std::string>(2, "applying staged artifacts")
                                     : std::vector<std::string>{});
    // A host on a staged type counts as up to date even when its download failed; a cycle that
    // went back to stable leaves the status alone.
    EXPECT_EQ(PolicyConfig::GlobalArtifactsUpToDate(), served);
  }
}

// The sleep follows the manifest type: 300 seconds while a staged one is in use, the interval
// plus the start offset right after going back to stable, then the interval again.
TEST_F(ManifestCloudApiTest, TheMonitorsSleepFollowsTheManifestType) {
  const std::string stableManifest = server.Publish(FullSet(1), "1");
  server.PublishGlobal(stableManifest, key, "stable-1");
  const std::string stagedAnswer = Assignment("staged", server.Url() + "/staged/manifest.zip");
  const std::string stableAnswer = Assignment("stable", server.Url() + "/manifest.zip");
  global.interval = 3600;
  const uint64_t afterRevert = 3600 + kCloudTestOffset;
  struct Case {
    const char* name;
    // Per cycle: the API's answer (empty: it fails) and whether the host is eligible.
    std::vector<std::pair<std::string, bool>> cycles;
    std::vector<uint64_t> sleeps;
    std::vector<std::string> events;
    std::string type;
  } cases[] = {
      {"the cloud moves the host back to stable",
       {{stagedAnswer, true}, {stagedAnswer, true}, {stableAnswer, true}, {stableAnswer, true}},
       {3600, 300, 300, afterRevert, 3600},
       {"begin", "abort cloud", "begin"},
       "stable"},
      {"the API failing keeps the staged type",
       {{stagedAnswer, true}, {"", true}, {"", true}},
       {3600, 300, 300, 300},
       {"begin"},
       "staged"},
      {"no longer eligible: back to stable without the cloud's abort",
       {{stagedAnswer, true}, {stagedAnswer, false}, {stagedAnswer, false}},
       {3600, 300, afterRevert, 3600},
       {"begin"},
       "stable"},
      {"stable all along",
       {{stableAnswer, true}, {stableAnswer, true}},
       {3600, 3600, 3600},
       {},
       "stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRootAndStagedArchive();
    auto port = std::make_shared<AbortRecordingPort>();
    auto manager = MonitoredManager(stableManifest, port);
    const std::vector<uint64_t> sleeps = RunCycles(*manager, c.cycles.size(), [&](size_t n) {
      const auto& [answer, isEligible] = c.cycles[n];
      if (answer.empty()) {
        cloud.SetBody("/v1/manifest", "down", 500);
      } else {
        cloud.SetBody("/v1/manifest", answer);
      }
      eligible = isEligible;
    });
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(port->Events(), c.events);
    EXPECT_EQ(manager->GetManifestType(), c.type);
    EXPECT_EQ(CloudTestExists(StagedDirectory()), c.type == "staged");
    std::string version, type;
    ArtifactMap contents;
    ASSERT_EQ(manager->CheckAvailability(version, contents, 1, type), StatusCode::Success);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(version, c.type == "staged" ? "2-staged" : "1");
  }
  eligible = true;
}

// The cloud moving the host back clears the staged alert counts before it reports the abort.
TEST_F(ManifestCloudApiTest, TheCloudsRevertClearsTheCounters) {
  const std::string stableManifest = server.Publish(FullSet(1), "1");
  server.PublishGlobal(stableManifest, key, "stable-1");
  FreshRootAndStagedArchive();
  global.interval = 3600;
  auto port = std::make_shared<AbortRecordingPort>();
  auto manager = MonitoredManager(stableManifest, port);
  StagedRollout* rollout = manager->rollout.get();
  port->note = [rollout] {
    Value::Map stats;
    rollout->counters.WriteStats("staged", stats);
    uint64_t sent = 99;
    stats.GetAtPath("production.sent_cumulative", sent);
    return "after " + std::to_string(sent);
  };
  RunCycles(*manager, 3, [&](size_t n) {
    rollout->counters.Add(false, true);
    const std::string answer =
        n < 2 ? Assignment("staged", server.Url() + "/staged/manifest.zip")
              : Assignment("stable", server.Url() + "/manifest.zip");
    cloud.SetBody("/v1/manifest", answer);
  });
  // Without the clear the abort would see the two alerts counted since the staged attempt began.
  EXPECT_EQ(port->Events(), (std::vector<std::string>{"begin", "abort cloud after 0", "begin"}));
}

// A staged manifest of the version that was interrupted before is not installed again; another
// version is, and the record of the interrupted one goes.
TEST_F(ManifestCloudApiTest, APreviouslyTestedCandidateIsSkipped) {
  const std::string stableManifest = server.Publish(FullSet(1), "1");
  server.PublishGlobal(stableManifest, key, "stable-1");
  cloud.SetBody("/v1/manifest", Assignment("staged", server.Url() + "/staged/manifest.zip"));
  global.interval = 3600;
  struct Case {
    const char* name;
    std::string candidate;
    bool installed;
  } cases[] = {
      {"the interrupted version", "2-staged", false},
      {"another version", "2-older", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRootAndStagedArchive();
    auto port = std::make_shared<AbortRecordingPort>();
    auto manager = MonitoredManager(stableManifest, port);
    const std::string candidatePath = root.Path() + "/state/unstable_candidate_manifest.json";
    const std::string candidate = "{\"manifest_version\":\"" + c.candidate + "\"}";
    ASSERT_EQ(File::WriteFile(candidatePath, candidate.data(), candidate.size()),
              StatusCode::Success);
    const size_t gets = server.Count("GET", "/staged/manifest.zip");
    RunCycles(*manager, 1, [](size_t) {});
    EXPECT_EQ(server.Count("GET", "/staged/manifest.zip"), gets + 1);
    EXPECT_EQ(CloudTestExists(StagedDirectory()), c.installed);
    EXPECT_EQ(manager->GetManifestType(), c.installed ? "staged" : "stable");
    EXPECT_EQ(manager->useCloudManifestApi.load(), c.installed);
    EXPECT_EQ(CloudTestExists(candidatePath), !c.installed);
    EXPECT_EQ(manager->rollout->testedCandidate, c.installed ? "" : c.candidate);
    // The interruption is reported before the attempt either way.
    std::vector<std::string> events = {"abort endpoint_restart"};
    if (c.installed) events.push_back("begin");
    EXPECT_EQ(port->Events(), events);
    std::string version, type;
    ArtifactMap contents;
    ASSERT_EQ(manager->CheckAvailability(version, contents, 1, type), StatusCode::Success);
    EXPECT_EQ(version, c.installed ? "2-staged" : "1");
  }
}

}  // namespace
