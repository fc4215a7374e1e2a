#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ArtifactFixture.h"
#include "ArtifactManager.h"
#include "ArtifactSet.h"
#include "File.h"
#include "ManifestSignature.h"
#include "StagedRollout.h"
#include "Value.h"
#include "support/ScratchDir.h"

namespace {

// Records every event and answers each from its own script of results (posted once the
// script runs out).
class RecordingHealthPort : public RolloutHealthPort {
 public:
  bool SendAbort(const std::string& reason) override {
    events.push_back("abort " + reason);
    return Next(abortResults);
  }
  bool SendPing(const std::string& reason) override {
    events.push_back("ping " + reason);
    return Next(pingResults);
  }
  std::vector<std::string> events;
  std::vector<bool> abortResults, pingResults;

 private:
  static bool Next(std::vector<bool>& results) {
    if (results.empty()) return true;
    const bool result = results.front();
    results.erase(results.begin());
    return result;
  }
};

RolloutPolicyView EligibleView() {
  RolloutPolicyView view;
  view.stagedFeatureGranted = true;
  view.telemetryRestricted = false;
  return view;
}

constexpr const char* kConfigurationPing =
    "ping Zivededi not eligible for staged artifacts rollout because of policy configuration";

TEST(StagedRolloutTest, Eligibility) {
  struct Case {
    const char* name;
    RolloutPolicyView view;
    std::string appliedType;
    std::string candidate;
    bool candidateAbortPosted;
    bool policyFailed;
    bool eligible;
    std::vector<std::string> events;
  };
  auto with = [](auto change) {
    RolloutPolicyView view = EligibleView();
    change(view);
    return view;
  };
  const Case cases[] = {
      {"default settings, the ping posted", EligibleView(), "stable", "", true, false, true,
       {"ping "}},
      {"restricted telemetry sends nothing", with([](auto& v) { v.telemetryRestricted = true; }),
       "stable", "", true, false, false, {}},
      {"custom artifact settings exclude", with([](auto& v) { v.customized = true; }), "stable",
       "", true, false, false, {kConfigurationPing}},
      {"the QA switch lets custom settings in",
       with([](auto& v) { v.customized = v.qaOverride = true; }), "stable", "", true, false, true,
       {"ping "}},
      {"channel stable excludes even under the QA switch",
       with([](auto& v) { v.channel = "stable"; v.qaOverride = true; }), "stable", "", true,
       false, false, {kConfigurationPing}},
      {"the feature withheld excludes", with([](auto& v) { v.stagedFeatureGranted = false; }),
       "stable", "", true, false, false, {kConfigurationPing}},
      {"excluded while staged aborts with policy_change",
       with([](auto& v) { v.customized = true; }), "staged", "", true, false, false,
       {"abort policy_change", kConfigurationPing}},
      {"policy failure", EligibleView(), "staged", "", true, true, false,
       {"abort policy_failure",
        "ping Zivededi not eligible for staged artifacts rollout because of policy application "
        "failure"}},
      {"diagnostics off", with([](auto& v) { v.diagnosticsEnabled = false; }), "stable", "",
       true, false, false,
       {"ping Zivededi not eligible for staged artifacts rollout because diagnostics are "
        "disabled"}},
      {"an interrupted candidate reported, then eligible", EligibleView(), "stable", "1.2.3",
       true, false, true, {"abort endpoint_restart", "ping "}},
      {"an interrupted candidate not reported yet", EligibleView(), "stable", "1.2.3", false,
       false, false,
       {"abort endpoint_restart",
        "ping Skipping staged artifacts rollout because unstable artifacts are not reported yet "
        "1.2.3"}},
  };
  for (const Case& c : cases) {
    auto port = std::make_shared<RecordingHealthPort>();
    port->abortResults = {c.candidateAbortPosted};
    StagedRollout rollout(port);
    rollout.testedCandidate = c.candidate;
    bool failed = c.policyFailed;
    rollout.takePolicyFailure = [&failed] { return std::exchange(failed, false); };
    EXPECT_EQ(rollout.CheckEligibility(c.view, c.appliedType), c.eligible) << c.name;
    EXPECT_EQ(port->events, c.events) << c.name;
    EXPECT_FALSE(failed) << c.name << ": the failure flag is consumed";
    EXPECT_EQ(rollout.candidateReported, !c.candidate.empty() && c.candidateAbortPosted)
        << c.name;
  }
}

TEST(StagedRolloutTest, AReportedCandidateIsAbortedOnceAndARebootSaysSo) {
  auto port = std::make_shared<RecordingHealthPort>();
  StagedRollout rollout(port);
  rollout.testedCandidate = "1.2.3";
  rollout.recentReboot = true;
  EXPECT_TRUE(rollout.CheckEligibility(EligibleView(), "stable"));
  EXPECT_TRUE(rollout.CheckEligibility(EligibleView(), "stable"));
  EXPECT_EQ(port->events, (std::vector<std::string>{"abort reboot", "ping ", "ping "}));
}

TEST(StagedRolloutTest, TheFourthFailedPingWhileStagedEndsEligibility) {
  auto port = std::make_shared<RecordingHealthPort>();
  port->pingResults = {false, false, false, false, true};
  StagedRollout rollout(port);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_TRUE(rollout.CheckEligibility(EligibleView(), "staged")) << attempt;
    EXPECT_FALSE(rollout.telemetryUnreachable);
  }
  EXPECT_FALSE(rollout.CheckEligibility(EligibleView(), "staged"));
  EXPECT_TRUE(rollout.telemetryUnreachable);
  EXPECT_EQ(rollout.failedPings, 4u);

  // Reachable again: the count resets and the unreachable spell is reported once.
  EXPECT_TRUE(rollout.CheckEligibility(EligibleView(), "stable"));
  EXPECT_EQ(rollout.failedPings, 0u);
  EXPECT_FALSE(rollout.telemetryUnreachable);
  EXPECT_TRUE(rollout.CheckEligibility(EligibleView(), "stable"));
  EXPECT_EQ(port->events, (std::vector<std::string>{"ping ", "ping ", "ping ", "ping ", "ping ",
                                                    "abort telemetry_unreachable", "ping "}));

  // With the stable type one failure is enough.
  port->pingResults = {false};
  EXPECT_FALSE(rollout.CheckEligibility(EligibleView(), "stable"));
  EXPECT_FALSE(rollout.telemetryUnreachable);
}

TEST(StagedRolloutTest, TheProductionPortMakesNoHostEligible) {
  StagedRollout rollout(std::make_shared<UnpostedHealthPort>());
  EXPECT_FALSE(rollout.CheckEligibility(EligibleView(), "stable"));
  rollout.testedCandidate = "1.2.3";
  EXPECT_FALSE(rollout.CheckEligibility(EligibleView(), "stable"));
  EXPECT_FALSE(rollout.candidateReported);
}

bool RolloutTestExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(StagedRolloutTest, AnInterruptedStagedManifestIsSkippedUntilAnotherVersionComes) {
  ScratchDir dir;
  const std::string staged = dir.Path() + "/staged-global-artifacts";
  const std::string candidate = dir.Path() + "/unstable_candidate_manifest.json";
  ASSERT_EQ(File::CreateDirectory(staged, 0755), StatusCode::Success);
  WriteText(staged + "/manifest.json", R"({"manifest_version":"2.0.0-rc1"})");

  StagedRollout rollout(std::make_shared<RecordingHealthPort>());
  rollout.uptime = [](uint64_t& seconds) {
    seconds = 600;
    return true;
  };
  rollout.TestCandidate(staged + "/", candidate);
  EXPECT_EQ(rollout.testedCandidate, "2.0.0-rc1");
  EXPECT_TRUE(rollout.recentReboot);
  EXPECT_FALSE(RolloutTestExists(staged));
  EXPECT_TRUE(RolloutTestExists(candidate));

  // A later start without a staged folder still knows the candidate from its file.
  StagedRollout restarted(std::make_shared<RecordingHealthPort>());
  restarted.TestCandidate(staged, candidate);
  EXPECT_EQ(restarted.testedCandidate, "2.0.0-rc1");
  EXPECT_FALSE(restarted.recentReboot);

  using Verdict = StagedRollout::CandidateVerdict;
  const struct {
    const char* manifest;
    Verdict verdict;
  } unusable[] = {{"not json", Verdict::kUnusable},
                  {R"({"schema_version":"v1"})", Verdict::kUnusable},
                  {R"({"manifest_version":""})", Verdict::kUnusable},
                  {R"({"manifest_version":"2.0.0-rc1"})", Verdict::kSkip}};
  for (const auto& c : unusable) {
    EXPECT_EQ(restarted.CheckCandidate(c.manifest, candidate), c.verdict) << c.manifest;
    EXPECT_EQ(restarted.testedCandidate, "2.0.0-rc1") << c.manifest;
    EXPECT_TRUE(RolloutTestExists(candidate)) << c.manifest;
  }
  restarted.candidateReported = true;
  EXPECT_EQ(restarted.CheckCandidate(R"({"manifest_version":"2.0.0-rc2"})", candidate),
            Verdict::kProcess);
  EXPECT_EQ(restarted.testedCandidate, "");
  EXPECT_FALSE(restarted.candidateReported);
  EXPECT_FALSE(RolloutTestExists(candidate));
  EXPECT_EQ(restarted.CheckCandidate(R"({"manifest_version":"2.0.0-rc1"})", candidate),
            Verdict::kProcess);
}

// The block reads "production" and "diagnostic" with sent and suppressed counts for the last
// interval and since the counters were cleared; reading it starts a new interval.
TEST(StagedRolloutTest, CountersPerIntervalAndSinceCleared) {
  StagedRolloutCounters counters;
  const struct {
    bool diagnostic, sent;
    int times;
  } alerts[] = {{false, true, 3}, {false, false, 1}, {true, true, 2}, {true, false, 5}};
  for (const auto& a : alerts) {
    for (int i = 0; i < a.times; ++i) counters.Add(a.diagnostic, a.sent);
  }
  const auto block = [&](const std::string& type) {
    Value::Map out;
    out.SetString("stale", "x");
    counters.WriteStats(type, out);
    return out.ToJson();
  };
  const auto counts = [](int sent, int sentTotal, int suppressed, int suppressedTotal) {
    return R"({"sent_last_interval":)" + std::to_string(sent) + R"(,"sent_cumulative":)" +
           std::to_string(sentTotal) + R"(,"suppressed_last_interval":)" +
           std::to_string(suppressed) + R"(,"suppressed_cumulative":)" +
           std::to_string(suppressedTotal) + "}";
  };
  const auto both = [&](const std::string& production, const std::string& diagnostic) {
    Value::Map want;
    EXPECT_EQ(want.ParseJson(R"({"production":)" + production + R"(,"diagnostic":)" +
                                 diagnostic + "}",
                             false),
              StatusCode::Success);
    return want.ToJson();
  };
  // On the stable artifacts the block is empty and the interval goes on.
  EXPECT_EQ(block("stable"), "{}");
  EXPECT_EQ(block("staged"), both(counts(3, 3, 1, 1), counts(2, 2, 5, 5)));
  counters.Add(false, true);
  EXPECT_EQ(block("staged"), both(counts(1, 4, 0, 1), counts(0, 2, 0, 5)));
  counters.Clear();
  EXPECT_EQ(block("staged"), both(counts(0, 0, 0, 0), counts(0, 0, 0, 0)));
}

class StagedRevertTest : public ::testing::Test, public ArtifactFixtureBase {
 protected:
  void SetUp() override {
    key = ArtifactTestKit::MakeKey();
    Artifacts::SetBuiltInManifestKey(key.publicPem);
  }
  void TearDown() override { Artifacts::SetBuiltInManifestKey(""); }
  StatusCode Process(ArtifactManager& manager, const std::string& manifest) {
    return manager.ProcessManifest(Buffer(manifest), Buffer(ArtifactTestKit::Sign(key, manifest)),
                                   "e", "", "latest", 1);
  }
  ManifestKey key;
};

TEST_F(StagedRevertTest, AStagedSetGivesWayToTheInstalledStableOne) {
  auto manager = NewManager();
  EXPECT_FALSE(StagedRollout::RevertToStable(*manager, "")) << "no set at all";
  ASSERT_EQ(Process(*manager, server.Publish(ArtifactTestKit::FullSet(1), "1.0.0")),
            StatusCode::Success);
  EXPECT_FALSE(StagedRollout::RevertToStable(*manager, "")) << "stable already";

  manager->SetManifestType("staged");
  auto stagedSet = ArtifactTestKit::FullSet(1);
  stagedSet["production-rules-linux-v1"].content = R"({"rules":[]})";
  ASSERT_EQ(Process(*manager, server.Publish(stagedSet, "2.0.0-rc1")), StatusCode::Success);
  std::shared_ptr<ArtifactSet> installed;
  ASSERT_EQ(manager->GetSet(installed, 1), StatusCode::Success);
  const std::string stagedDir = installed->GetInstallDirectory();
  EXPECT_EQ(installed->manifestType, "staged");
  ASSERT_TRUE(RolloutTestExists(stagedDir));

  EXPECT_TRUE(StagedRollout::RevertToStable(*manager, ""));
  EXPECT_EQ(manager->GetManifestType(), "stable");
  EXPECT_FALSE(RolloutTestExists(stagedDir));
  ASSERT_EQ(manager->GetSet(installed, 1), StatusCode::Success);
  EXPECT_EQ(installed->manifestType, "stable");
  EXPECT_EQ(installed->manifestVersion, "1.0.0");
  std::string rules;
  EXPECT_EQ(manager->FindArtifact("production-rules-linux-v1", rules), StatusCode::Success);
  EXPECT_EQ(rules, ArtifactTestKit::FullSet(1)["production-rules-linux-v1"].content);
  EXPECT_FALSE(StagedRollout::RevertToStable(*manager, ""));
}

// A monitor cycle that finds the host not eligible while a staged set is installed goes back to
// the stable set and starts the counters again.
TEST_F(StagedRevertTest, TheMonitorsRevertClearsTheCounters) {
  auto manager = NewManager();
  ASSERT_EQ(Process(*manager, server.Publish(ArtifactTestKit::FullSet(1), "1.0.0")),
            StatusCode::Success);
  manager->SetManifestType("staged");
  ASSERT_EQ(Process(*manager, server.Publish(ArtifactTestKit::FullSet(1), "2.0.0-rc1")),
            StatusCode::Success);
  manager->rollout->counters.Add(false, true);
  manager->rolloutPolicy = [] { return RolloutPolicyView(); };
  manager->policyParsed = [] { return true; };
  std::atomic<int> waits{0};
  manager->monitorWait = [&](uint64_t) -> uint8_t {
    return ++waits == 1 ? 0 : WaitEvent::Stopped;
  };
  ASSERT_EQ(manager->StartMonitor(), StatusCode::Success);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waits.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  manager->StopMonitor();
  ASSERT_EQ(waits.load(), 2);
  EXPECT_EQ(manager->GetManifestType(), "stable");
  Value::Map stats;
  manager->rollout->counters.WriteStats("staged", stats);
  uint64_t sent = 1;
  EXPECT_EQ(stats.GetAtPath("production.sent_cumulative", sent), StatusCode::Success);
  EXPECT_EQ(sent, 0u);
}

}  // namespace
