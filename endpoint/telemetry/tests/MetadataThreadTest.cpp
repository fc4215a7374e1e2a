#include "MetadataThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AgentGlobals.h"
#include "CapturedOutput.h"
#include "DocumentOutput.h"
#include "Metadata.h"
#include "PolicyConfig.h"
#include "SystemInfo.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kWaitMs = uint64_t{MetadataThread::kWaitPeriodSeconds} * 1000;

AppliedPolicyState AppliedSample() {
  AppliedPolicyState state;
  state.policyId = "policy-7";
  state.policyName = "Servers";
  state.responseStatus = "success";
  state.integrationRevision = "12";
  state.agentRevision = "3";
  return state;
}

// The host as the collection sees it: the name can change between passes.
struct HostNameOfMetadataTest {
  std::string name = "host-a";
};

class MetadataThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    SystemInfo::ResetForTests();
    SystemInfo::Sources s;
    s.hostName = [this](std::string& name) {
      name = host_.name;
      return StatusCode(StatusCode::Success);
    };
    s.canonicalName = [](const std::string&, std::string& canonical) {
      canonical.clear();
      return StatusCode(StatusCode::Success);
    };
    s.interfaces = [](std::vector<NetworkInterface>& list) {
      list.clear();
      return StatusCode(StatusCode::Success);
    };
    SystemInfo::SetSources(std::move(s));
    SystemInfo::CollectHost();
    output_ = std::make_shared<CapturedTelemetryOutput>();
    Comms::SetDocumentOutput(output_);
    AppliedPolicyState::Set(AppliedSample());
    PolicyConfig::StorePolicyResponse(Value::Map(), 0);
    MetadataThread::ResetEvent();
  }
  void TearDown() override {
    Comms::SetDocumentOutput(nullptr);
    AppliedPolicyState::Set(AppliedPolicyState());
    PolicyConfig::StorePolicyResponse(Value::Map(), 0);
    SystemInfo::ResetSources();
    SystemInfo::ResetForTests();
    MetadataThread::ResetEvent();
  }

  HostNameOfMetadataTest host_;
  std::shared_ptr<CapturedTelemetryOutput> output_;
};

TEST(MetadataSchedule, ReasonsAndTheirPrecedence) {
  struct Case {
    bool policy, requested, host;
    bool send;
    const char* reason;
  };
  const Case cases[] = {
      {false, false, false, false, "schedule"},
      {true, false, false, true, "policy changed"},
      {false, true, false, true, "off-schedule send request"},
      {false, false, true, true, "system info changed"},
      {true, true, true, true, "policy changed"},
      {false, true, true, true, "system info changed"},
  };
  for (const Case& c : cases) {
    MetadataThread::Schedule schedule;
    const MetadataThread::Decision d = schedule.OnWake(kWaitMs, c.policy, c.requested, c.host);
    EXPECT_EQ(d.send, c.send) << c.reason;
    EXPECT_STREQ(d.reason, c.reason);
  }
}

TEST(MetadataSchedule, TheDailySendComesOnThe288thWaitOf300Seconds) {
  MetadataThread::Schedule schedule;
  for (int wake = 1; wake < 288; ++wake) {
    ASSERT_FALSE(schedule.OnWake(kWaitMs, false, false, false).send) << wake;
  }
  const MetadataThread::Decision daily = schedule.OnWake(kWaitMs, false, false, false);
  EXPECT_TRUE(daily.send);
  EXPECT_STREQ(daily.reason, "schedule");
  EXPECT_EQ(schedule.ElapsedMs(), 0u);
}

TEST(MetadataSchedule, RequestsAndHostChangesDoNotMoveTheDailySendButAPolicyChangeRestartsIt) {
  // Early wakes count only the time waited: a hundred requests a second apart add 100 s.
  MetadataThread::Schedule requested;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(requested.OnWake(1000, false, true, i % 2 == 0).send);
  EXPECT_EQ(requested.ElapsedMs(), 100000u);
  int wakes = 0;
  while (!requested.OnWake(kWaitMs, false, false, false).send) ++wakes;
  // (86,400 - 100) / 300 = 287.67: the daily send is on the 288th full wait, not earlier.
  EXPECT_EQ(wakes + 1, 288);

  MetadataThread::Schedule changed;
  for (int i = 0; i < 200; ++i) changed.OnWake(kWaitMs, false, false, false);
  EXPECT_TRUE(changed.OnWake(1000, true, false, false).send);
  EXPECT_EQ(changed.ElapsedMs(), 0u);
  for (int i = 1; i < 288; ++i) ASSERT_FALSE(changed.OnWake(kWaitMs, false, false, false).send);
  EXPECT_TRUE(changed.OnWake(kWaitMs, false, false, false).send);
}

TEST_F(MetadataThreadTest, WithoutAnAppliedPolicyNothingIsSentWhateverTheTrigger) {
  AppliedPolicyState::Set(AppliedPolicyState());
  MetadataThread::Schedule schedule;
  MetadataThread::Request(true);
  MetadataThread::Pass(schedule, kWaitMs);
  MetadataThread::Request(false);
  MetadataThread::Pass(schedule, kWaitMs);
  host_.name = "host-b";
  MetadataThread::Pass(schedule, 86400000);
  EXPECT_TRUE(output_->Count() == 0);
  // The requests were consumed: with a policy now, a plain wake sends nothing.
  AppliedPolicyState::Set(AppliedSample());
  MetadataThread::Pass(schedule, kWaitMs);
  EXPECT_TRUE(output_->Count() == 0);
}

TEST_F(MetadataThreadTest, ASendHandsOverTheMetadataAndTheMetricsDocumentWithTheReason) {
  LogCapture log({LogInfo});
  MetadataThread::Schedule schedule;
  MetadataThread::Request(false);
  MetadataThread::Request(true);
  MetadataThread::Request(false);
  MetadataThread::Pass(schedule, 10);
  EXPECT_EQ(output_->Actions(),
            (std::vector<std::string>{"endpoint_metadata", "endpoint_metrics"}));
  // The plain request after the policy change did not take the change back.
  EXPECT_EQ(log.Count("Sending endpoint metadata, reason: policy changed"), 1u);
  EXPECT_EQ(log.Count("Sending endpoint metric, reason: policy changed"), 1u);
  // Several requests before one wake give one send.
  MetadataThread::Pass(schedule, 10);
  EXPECT_EQ(output_->Count(), 2u);
}

TEST_F(MetadataThreadTest, AHostChangeSendsThePolicyResponseAgainWithANewIdButNotAnEmptyOne) {
  MetadataThread::Schedule schedule;
  host_.name = "host-b";
  MetadataThread::Pass(schedule, 10);
  EXPECT_EQ(output_->Actions(),
            (std::vector<std::string>{"endpoint_metadata", "endpoint_metrics"}));

  Value::Map response;
  response.SetAtPath("event.id", true, "old-id");
  response.SetAtPath("event.action", true, "endpoint_policy_response");
  response.SetAtPath("@timestamp", true, "2020-01-01T00:00:00.000Z");
  PolicyConfig::StorePolicyResponse(response, 0);
  host_.name = "host-c";
  MetadataThread::Request(true);
  MetadataThread::Pass(schedule, 10);
  ASSERT_EQ(output_->Count(), 5u);
  EXPECT_EQ(output_->Text(4, "event.action"), "endpoint_policy_response");
  EXPECT_FALSE(output_->Text(4, "event.id").empty());
  EXPECT_NE(output_->Text(4, "event.id"), "old-id");
  EXPECT_NE(output_->Text(4, "@timestamp"), "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(output_->Text(2, "host.name"), "host-c");
}

TEST_F(MetadataThreadTest, TheMetadataDocumentNamesThePolicyStateAndCapabilitiesInOrder) {
  AgentGlobals& g = AgentGlobals::Instance();
  struct Case {
    bool supported, inEffect, session, kubernetes;
    const char* mode;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {false, false, false, false, "", {}},
      {true, true, true, true, "ebpf(auto)", {"isolation", "session_data", "ebpf(auto)", "kubernetes"}},
      {true, false, false, false, "kprobe", {"kprobe"}},
      {false, true, true, false, "", {"session_data"}},
  };
  for (const Case& c : cases) {
    g.HostIsolationSupported.Set(c.supported);
    HostIsolationFlags flags;
    flags.configurationInEffect = c.inEffect;
    g.HostIsolation.Set(flags);
    g.SessionData.Set(c.session);
    g.InKubernetes.Set(c.kubernetes);
    g.CaptureMode.Set(std::string(c.mode));
    Value::Map document;
    Metadata::BuildMetadataDocument(document);
    std::vector<std::string> expected = {"kill_process", "suspend_process", "running_processes",
                                         "get_file",     "upload_file",     "execute",
                                         "scan"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    Value::Map zivededi;
    ASSERT_EQ(document.GetMap("Zivededi", zivededi), StatusCode::Success);
    std::vector<std::string> capabilities;
    zivededi.GetStringVector("capabilities", capabilities);
    EXPECT_EQ(capabilities, expected) << c.mode;
    std::string text;
    for (const auto& [path, want] : std::vector<std::pair<const char*, const char*>>{
             {"Zivededi.policy.applied.id", "policy-7"},
             {"Zivededi.policy.applied.name", "Servers"},
             {"Zivededi.policy.applied.version", "3"},
             {"Zivededi.policy.applied.endpoint_policy_version", "12"},
             {"Zivededi.policy.applied.status", "success"},
             {"Zivededi.status", "enrolled"},
             {"event.action", "endpoint_metadata"},
             {"message", "Zivededi metadata"},
             {"host.hostname", "host-a"}}) {
      text.clear();
      document.GetAtPath(path, text);
      EXPECT_EQ(text, want) << path;
    }
    bool isolation = true;
    EXPECT_EQ(document.GetAtPath("Zivededi.state.isolation", isolation), StatusCode::Success);
  }
  g.HostIsolationSupported.Set(false);
  g.HostIsolation.Set(HostIsolationFlags());
  g.SessionData.Set(false);
  g.InKubernetes.Set(false);
  g.CaptureMode.Set(std::string());
}

bool WaitForDocuments(CapturedTelemetryOutput& output, size_t count) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output.Count() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(MetadataThreadTest, TheComponentsThreadSendsOnRequestAndStops) {
  ASSERT_EQ(Metadata::Start(), 0);
  Metadata::RequestOffScheduleSend(false);
  EXPECT_TRUE(WaitForDocuments(*output_, 2));
  Metadata::Stop();
  // A stopped thread takes no more requests.
  const size_t sent = output_->Count();
  Metadata::RequestOffScheduleSend(false);
  Metadata::Stop();
  EXPECT_EQ(output_->Count(), sent);
}

// The thread takes part in the process's one isolation trial, before its first wait, so a
// request finds the flag decided.
TEST_F(MetadataThreadTest, TheThreadRunsTheSharedIsolationTrialBeforeItsFirstWait) {
  std::atomic<int> trials{0};
  MetadataThread::SetIsolationTrial([&trials] { ++trials; });
  ASSERT_EQ(Metadata::Start(), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (trials.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Metadata::RequestOffScheduleSend(false);
  EXPECT_TRUE(WaitForDocuments(*output_, 2));
  Metadata::Stop();
  MetadataThread::SetIsolationTrial(nullptr);
  EXPECT_EQ(trials.load(), 1);
}

}  // namespace
