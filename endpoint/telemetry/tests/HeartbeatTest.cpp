#include "HeartbeatThread.h"

#include <gtest/gtest.h>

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
#include "PolicySmallSections.h"
#include "Value.h"

namespace {

std::shared_ptr<PolicyMetadata> ReadSection(const char* policyJson) {
  Value::Map policy, response;
  EXPECT_EQ(policy.ParseJson(policyJson, false), StatusCode::Success);
  auto section = std::make_shared<PolicyMetadata>();
  section->Read(policy, response, nullptr, ArtifactMap());
  return section;
}

class HeartbeatTest : public testing::Test {
 protected:
  void SetUp() override {
    output_ = std::make_shared<CapturedTelemetryOutput>();
    Comms::SetDocumentOutput(output_);
    HeartbeatThread::Instance().ResetForTests();
  }
  void TearDown() override {
    HeartbeatThread::Instance().ResetForTests();
    Comms::SetDocumentOutput(nullptr);
    AppliedPolicyState::Set(AppliedPolicyState());
  }
  std::shared_ptr<CapturedTelemetryOutput> output_;
};

TEST_F(HeartbeatTest, IntervalsFromThePolicyWithAFloorOf60Seconds) {
  struct Case {
    const char* policy;
    uint32_t sendsAfterMs;
  };
  const Case cases[] = {
      {R"({"inputs":[{"policy":{"meta":{"serverless":true,"heartbeatinterval":10}}}]})", 60000},
      {R"({"inputs":[{"policy":{"meta":{"serverless":true}}}]})", 1200000},
      {R"({"inputs":[{"policy":{"meta":{"serverless":true,"heartbeatinterval":90}}}]})", 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    const auto section = ReadSection(c.policy);
    HeartbeatThread heartbeat;
    heartbeat.Switch(section->heartbeatIntervalSeconds);
    const size_t before = output_->Texts().size();
    const uint64_t start = 10000000;
    EXPECT_TRUE(heartbeat.Step(start));
    EXPECT_FALSE(heartbeat.Step(start + c.sendsAfterMs - 1));
    EXPECT_TRUE(heartbeat.Step(start + c.sendsAfterMs));
    EXPECT_EQ(output_->Texts().size(), before + 2);
  }
}

TEST_F(HeartbeatTest, TheFirstHeartbeatWaitsForTheHostToHaveRunOneInterval) {
  HeartbeatThread heartbeat;
  EXPECT_FALSE(heartbeat.Step(5000000));
  heartbeat.Switch(1200);
  EXPECT_FALSE(heartbeat.Step(1199999));
  EXPECT_TRUE(heartbeat.Step(1200000));
}

TEST_F(HeartbeatTest, ConfigureStartsItOnlyWhenServerlessAndASwitchOffKeepsItRunning) {
  EXPECT_EQ(Metadata::Configure(nullptr, ArtifactMap(), *std::make_unique<Value::Map>()),
            StatusCode::InvalidParameter);
  Value::Map response;
  const auto off = ReadSection(R"({"inputs":[{"policy":{"meta":{"serverless":false}}}]})");
  ASSERT_EQ(Metadata::Configure(off, ArtifactMap(), response), StatusCode::Success);
  EXPECT_FALSE(HeartbeatThread::Instance().Enabled());

  AppliedPolicyState applied;
  applied.billable = 1;
  AppliedPolicyState::Set(applied);
  AgentGlobals::Instance().AgentId.Set(std::string("agent-42"));
  const auto on = ReadSection(
      R"({"inputs":[{"policy":{"meta":{"serverless":true,"heartbeatinterval":60}}}]})");
  ASSERT_EQ(Metadata::Configure(on, ArtifactMap(), response), StatusCode::Success);
  ASSERT_EQ(Metadata::Configure(off, ArtifactMap(), response), StatusCode::Success);
  EXPECT_TRUE(HeartbeatThread::Instance().Enabled());
  EXPECT_EQ(HeartbeatThread::Instance().IntervalSeconds(), 60u);

  // This host has run over a minute: the running thread sends at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (output_->Texts().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(output_->Texts().empty());
  Value::Map document;
  ASSERT_EQ(document.ParseJson(output_->Texts()[0], false), StatusCode::Success);
  std::vector<std::string> keys;
  document.GetKeys(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "agent", "billable", "data_stream",
                                            "message"}));
  std::string message, agent;
  bool billable = false;
  document.GetAtPath("message", message);
  document.GetAtPath("agent.id", agent);
  document.GetAtPath("billable", billable);
  EXPECT_EQ(message, "Zivededi heartbeat");
  EXPECT_EQ(agent, "agent-42");
  EXPECT_TRUE(billable);
  AgentGlobals::Instance().AgentId.Set(std::string());
}

}  // namespace
