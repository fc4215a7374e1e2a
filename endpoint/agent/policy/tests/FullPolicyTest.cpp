#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "ParsedPolicy.h"
#include "PolicyCoreFixture.h"
#include "PolicyEvents.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "PolicySection.h"
#include "PolicyAlerts.h"
#include "PolicyCloudServices.h"
#include "PolicyResponseActions.h"
#include "PolicyComms.h"
#include "PolicyFileScore.h"
#include "PolicyHostIsolation.h"
#include "PolicyMemoryProtection.h"
#include "PolicySmallSections.h"
#include "support/ScratchDir.h"

namespace {

struct Received {
  std::string name;
  std::shared_ptr<const PolicySection> section;
};
std::vector<Received> gReceived;

template <int Index>
struct TestComponent {
  static StatusCode Configure(const std::shared_ptr<const PolicySection>& section,
                              const ArtifactMap& artifacts, Value::Map& response);
};

template <int Index>
StatusCode TestComponent<Index>::Configure(const std::shared_ptr<const PolicySection>& section,
                                           const ArtifactMap& artifacts, Value::Map& response) {
  const std::string name = PolicyConfig::kComponentOrder[Index];
  gReceived.push_back({name, section});
  if (!section || section->Name() != name) return StatusCode::UnexpectedFailure;
  if (artifacts.count("endpoint-trustlist-linux-v1") == 0) return StatusCode::NotFound;
  PolicyTestSupport::RecordActionsOf(name, response);
  return StatusCode::Success;
}

std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) names.push_back(line.substr(at + prefix.size()));
  }
  return names;
}

class FullPolicyTest : public PolicyCoreTest {
 protected:
  void SetUp() override {
    PolicyCoreTest::SetUp();
    gReceived.clear();
    RegisterEach<TestComponent>(std::make_integer_sequence<int, PolicyConfig::kComponentCount>());
  }
};

TEST_F(FullPolicyTest, TheFixtureIsReadBackwardsConfiguredForwardsAndAnsweredInFull) {
  const Value::Map policy = Load("policy-full.json");
  artifacts->SetGlobalConfiguration(ReadText("global-configuration.yaml"));
  // A user trust list that tests the SHA-1 of processes and the MD5 of files.
  artifacts->userTrustList =
      R"({"entries":[{"type":"simple","entries":[{"field":"process.hash.sha1","type":"exact_cased",)"
      R"("operator":"included","value":"ab"},{"field":"file.hash.md5","type":"exact_cased",)"
      R"("operator":"included","value":"cd"}]}]})";
  // The workflow state the host isolation actions leave in the state directory.
  ScratchDir state;
  state.Put("actions.json", R"({"linux":{"host_isolation":{"enabled":true,
      "allow_processes":["zsh","bash","sh","curl"]}}})");
  PolicyHooks withState = PolicyConfig::GetHooks();
  withState.stateDirectory = [&state] { return state.Path() + "/"; };
  withState.hostIsolationSupported = [] { return true; };
  withState.inKubernetes = [] { return false; };
  PolicyConfig::SetHooks(withState);
  LogCapture logs({LogInfo});
  ASSERT_EQ(ApplySigned(policy), StatusCode::Success);

  std::vector<std::string> order(PolicyConfig::kComponentOrder,
                                 PolicyConfig::kComponentOrder + PolicyConfig::kComponentCount);
  std::vector<std::string> reversed(order.rbegin(), order.rend());
  const auto lines = logs.Lines();
  EXPECT_EQ(Matching(lines, "Reading configuration for "), reversed);
  EXPECT_EQ(Matching(lines, "Configuring "), order);

  ASSERT_EQ(gReceived.size(), 18u);
  std::set<const PolicySection*> distinct;
  for (size_t i = 0; i < gReceived.size(); ++i) {
    EXPECT_EQ(gReceived[i].name, order[i]);
    distinct.insert(gReceived[i].section.get());
  }
  EXPECT_EQ(distinct.size(), 18u);
  // One identity document for all, shared by the copies.
  ASSERT_NE(gReceived[0].section->AppliedPolicy(), nullptr);
  EXPECT_EQ(gReceived[0].section->AppliedPolicy(), gReceived[17].section->AppliedPolicy());
  std::string appliedId;
  gReceived[0].section->AppliedPolicy()->GetAtPath("Zivededi.policy.applied.id", appliedId);
  EXPECT_EQ(appliedId, "c2c8b1ce-2b0e-4c8a-9b55-1f5a51d1b7a3");
  // Each component holds its own copy: the readers go with the next reset, the copies stay.
  const auto* logging = dynamic_cast<const PolicyLogging*>(gReceived[0].section.get());
  ASSERT_NE(logging, nullptr);
  EXPECT_EQ(logging->levels.at("file"), "debug");
  const auto* events = dynamic_cast<const PolicyEvents*>(gReceived[6].section.get());
  ASSERT_NE(events, nullptr);
  EXPECT_TRUE(events->processCapture && events->processSend);
  EXPECT_TRUE(events->fileSend && events->networkSend);
  EXPECT_TRUE(events->fileHashing);
  EXPECT_EQ(events->fileHashLimitMb, 64u);
  EXPECT_TRUE(events->md5 && events->sha256);
  EXPECT_TRUE(events->sha1) << "the user trust list tests it";
  EXPECT_EQ(events->deduplicateBelowBytes, 4096u);
  EXPECT_FALSE(events->aggregateNetwork);
  EXPECT_TRUE(events->aggregateProcess);
  EXPECT_EQ(events->captureEnvVars, (std::vector<std::string>{"PATH", "LANG"}));
  EXPECT_FALSE(events->sessionData || events->ttyIo);
  const auto& alerts = dynamic_cast<const PolicyAlerts&>(*gReceived[2].section);
  EXPECT_TRUE(alerts.alertSha1);
  EXPECT_TRUE(alerts.alertMd5) << "the user trust list tests it";
  const auto& popups = dynamic_cast<const PolicyEndUserNotification&>(*gReceived[9].section);
  EXPECT_STREQ(popups.malwareMessage.GetUtf8(true), "Blocked");
  EXPECT_TRUE(popups.malwarePopup && popups.memoryPopup);
  EXPECT_FALSE(popups.behaviorPopup);
  const auto& responseActions = dynamic_cast<const PolicyResponseActions&>(*gReceived[14].section);
  EXPECT_EQ(responseActions.maxFileDownloadBytes, 1048576u);
  const auto& cloud = dynamic_cast<const PolicyCloudServices&>(*gReceived[16].section);
  EXPECT_FALSE(cloud.cloud);
  EXPECT_EQ(cloud.licenseUuid, "lic-1");
  EXPECT_EQ(cloud.clusterUuid, "cluster-1");
  EXPECT_EQ(cloud.clusterName, "prod");
  EXPECT_TRUE(cloud.telemetry);
  EXPECT_EQ(cloud.reputationUrl, "https://reputation.example");
  EXPECT_EQ(cloud.reputationAuth, "reputation-secret");
  EXPECT_TRUE(cloud.reputationService);
  EXPECT_EQ(cloud.productionCacheSize, 10240u);
  EXPECT_EQ(cloud.diagnosticCacheSize, 1024u);
  EXPECT_EQ(cloud.strippedFields, std::vector<std::string>{"user.name"});
  EXPECT_FALSE(cloud.sampleCollection) << "not a cloud deployment";
  EXPECT_EQ(cloud.productionSampleBytesPerHour, 0u);
  const auto& agentComms = dynamic_cast<const PolicyAgentComms&>(*gReceived[4].section);
  EXPECT_EQ(agentComms.failureCountThreshold, 10u);
  EXPECT_EQ(agentComms.failureCountAfterAgentStart, 10u);
    // The global configuration's dynamic entry overrides the policy's value.
  EXPECT_EQ(dynamic_cast<const PolicyFileCache&>(*gReceived[7].section).maxFileObjects, 2500u);
  EXPECT_EQ(dynamic_cast<const PolicyUtilizationLimits&>(*gReceived[10].section).cpuPercent, 75u);
  EXPECT_EQ(dynamic_cast<const PolicyMetadata&>(*gReceived[15].section).heartbeatIntervalSeconds,
            600u);
  const auto& isolation = dynamic_cast<const PolicyHostIsolation&>(*gReceived[12].section);
  EXPECT_TRUE(isolation.isolationEnabled);
  std::vector<std::string> processes;
  for (const UnicodeString& name : isolation.allowedProcesses) {
    processes.push_back(name.GetUtf8(true));
  }
  EXPECT_EQ(processes, (std::vector<std::string>{"sh", "zsh", "bash", "curl"}));
  const auto& fileScore = dynamic_cast<const PolicyFileScore&>(*gReceived[8].section);
  EXPECT_TRUE(fileScore.executablePrevention && fileScore.userBlocklist);
  EXPECT_TRUE(fileScore.quarantineOnPrevent && fileScore.fileScan && fileScore.malwareDetection);
  EXPECT_EQ(fileScore.maxFileSizeBytes, 1073741824u);
  EXPECT_TRUE(fileScore.alertSha1 && fileScore.alertMd5);
  const auto& memory = dynamic_cast<const PolicyMemoryProtection&>(*gReceived[13].section);
  EXPECT_TRUE(memory.memoryScan && memory.memoryScanPrevent && memory.memoryScanActive);
  EXPECT_FALSE(memory.forkScan);
  EXPECT_TRUE(memory.sharedDirtyScan && memory.scanOnNetworkEvent);
  // Read after memory protection, configured before it.
  EXPECT_TRUE(dynamic_cast<const PolicyAlerts&>(*gReceived[2].section).productionYara.enabled);
  const auto& comms = dynamic_cast<const PolicyComms&>(*gReceived[3].section);
  EXPECT_EQ(comms.output.type, Comms::OutputType::Trovex);
  EXPECT_EQ(comms.output.trovex.hosts, std::vector<std::string>{"https://trovex.example:9200"});
  EXPECT_EQ(comms.output.trovex.apiKey, "output-api-key");
  EXPECT_EQ(comms.output.trovex.bulkMaxSize, 1600u);
  EXPECT_EQ(comms.output.batch.flushTimeoutMs, 10000u);
  const auto& impact = dynamic_cast<const PolicyImpactMonitor&>(*gReceived[17].section);
  EXPECT_EQ(impact.reportingWindowSeconds, 3600u);
  EXPECT_EQ(impact.trackingWindowSeconds, 7200u);

  EXPECT_EQ(PolicyConfig::GetApplicationState(), kPolicyApplied);
  EXPECT_EQ(SentCount(), 1u);
  const auto storedResponse = PolicyConfig::GetStoredPolicyResponse();
  Value::Map applied;
  ASSERT_EQ(storedResponse.document.GetAtPath("Zivededi.policy.applied", applied),
            StatusCode::Success);
  size_t actions = 0;
  ASSERT_EQ(applied.GetVectorSize("actions", actions), StatusCode::Success);
  EXPECT_EQ(actions, 23u);
  for (size_t i = 0; i < actions; ++i) {
    Value::Map action;
    ASSERT_EQ(applied.GetMapFromArray("actions", i, action), StatusCode::Success);
    std::string name, status, message;
    action.GetString("name", name);
    action.GetString("status", status);
    action.GetString("message", message);
    EXPECT_EQ(status, "success") << name << ": " << message;
  }
  std::string text;
  applied.Remove("artifacts");
  applied.WriteJson(text);
  const Value::Map golden = Load("policy-full-applied.json");
  EXPECT_EQ(text, golden.ToJson());

  Value::Map again;
  ASSERT_EQ(PolicyConfig::ReapplyCurrentPolicy(again, false), StatusCode::Success);
  EXPECT_EQ(PolicyConfig::GetStoredPolicyResponse().sameVersionCount, 1u);
  EXPECT_EQ(SentCount(), 2u);
  EXPECT_EQ(gReceived.size(), 36u);
}

// The comms component's copy and configure_output follow the output part of the policy.
TEST_F(FullPolicyTest, EachOutputFragmentGivesItsRecordAndConfigureOutput) {
  struct Case {
    const char* name;
    const char* output;
    Comms::OutputType type;
    const char* status;
    const char* message;
  };
  const Case cases[] = {
      {"file", R"({"file":{"path":"/var/out.ndjson"}})", Comms::OutputType::File, "success",
       "configured by comms"},
      {"trovex first", R"({"kafka":{},"trovex":{"hosts":["h:1"]}})", Comms::OutputType::Trovex,
       "success", "configured by comms"},
      {"trovex without hosts", R"({"trovex":{"hosts":[]}})", Comms::OutputType::Trovex,
       "failure", "Failed to read trovex output configuration: No valid hosts provided"},
      {"text instead of a map", R"({"trovex":"h:1"})", Comms::OutputType::None, "failure",
       "Failed to read output configuration"},
      {"file without path", R"({"file":{}})", Comms::OutputType::File, "failure",
       "Failed to read file output configuration: Invalid configuration"},
  };
  artifacts->SetGlobalConfiguration(ReadText("global-configuration.yaml"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map policy = Load("policy-full.json");
    Value::Map output;
    ASSERT_EQ(output.ParseJson(c.output, false), StatusCode::Success);
    policy.SetMap("output", output);
    gReceived.clear();
    ApplySigned(policy);
    ASSERT_EQ(gReceived.size(), 18u);
    const auto& comms = dynamic_cast<const PolicyComms&>(*gReceived[3].section);
    EXPECT_EQ(comms.output.type, c.type);
    const Value::Map applied = Applied();
    EXPECT_EQ(PolicyResponse::GetActionStatus(applied, PolicyAction::ConfigureOutput), c.status);
    EXPECT_EQ(Message(applied, "configure_output"), c.message);
  }
}

}  // namespace
