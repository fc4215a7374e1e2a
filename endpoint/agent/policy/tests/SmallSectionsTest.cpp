#include "PolicySmallSections.h"

#include <gtest/gtest.h>

#include <string>

#include "PolicyResponse.h"
#include "ResponseText.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

// A policy with the given Linux section and global section.
Value::Map SmallSectionsPolicy(const std::string& linuxJson, const std::string& globalJson = "{}",
                  const std::string& metaJson = "{}") {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"meta":)" + metaJson + R"(,"linux":)" +
                                 linuxJson + R"(}}],"global":{"linux":)" + globalJson + "}}",
                             false),
            StatusCode::Success);
  return policy;
}

std::string LoadConfigMessage(const Value::Map& response) {
  const std::string message = ActionMessage(response, "load_config");
  return message == "(none)" ? std::string() : message;
}

TEST(SmallSectionsTest, TheCpuLimitTakesTwentyToOneHundred) {
  struct Case {
    std::string text;
    uint32_t limit;
    std::string warning;
  };
  const Case cases[] = {
      {"75%", 75, ""},
      {" +20", 20, ""},
      {"100", 100, ""},
      {"19", 50, "CPU limit out of valid range (19%), ignoring."},
      {"0", 50, "CPU limit out of valid range (0%), ignoring."},
      {"150", 50, "CPU limit out of valid range (150%), ignoring."},
      {"abc", 50, "CPU limit invalid, ignoring."},
      {"-75", 50, "CPU limit out of valid range (-75%), ignoring."},
      // Not wrapped to 75 in 32 bits.
      {"4294967371", 50, "CPU limit out of valid range (4294967371%), ignoring."},
  };
  for (const Case& c : cases) {
    PolicyUtilizationLimits reader;
    Value::Map response;
    ASSERT_EQ(reader.Read(SmallSectionsPolicy(R"({"advanced":{"utilization_limits":{"cpu":")" + c.text +
                                 "\"}}}"),
                          response),
              StatusCode::Success);
    EXPECT_EQ(reader.cpuPercent, c.limit) << c.text;
    EXPECT_EQ(LoadConfigMessage(response), c.warning) << c.text;
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::LoadConfig),
              c.warning.empty() ? "" : "warning")
        << c.text;
  }
}

TEST(SmallSectionsTest, ValuesOutsideTheirBoundsAreClamped) {
  struct Case {
    uint32_t cacheSize, expectedCache;
  };
  for (const Case& c : {Case{0, 1}, Case{20000, 10000}, Case{300, 300}}) {
    PolicyFileCache reader;
    Value::Map response;
    reader.Read(SmallSectionsPolicy(R"({"advanced":{"file_cache":{"file_object_cache_size":)" +
                       std::to_string(c.cacheSize) + "}}}"),
                response);
    EXPECT_EQ(reader.maxFileObjects, c.expectedCache);
  }
  for (const auto& [given, expected] : {std::pair<uint32_t, uint32_t>{30, 60}, {60, 60},
                                        {900, 900}}) {
    PolicyMetadata reader;
    Value::Map response;
    reader.Read(SmallSectionsPolicy("{}", "{}", R"({"serverless":true,"heartbeatinterval":)" +
                                       std::to_string(given) + "}"),
                response);
    EXPECT_EQ(reader.heartbeatIntervalSeconds, expected);
    EXPECT_TRUE(reader.serverless);
  }

  LogCapture logs({LogWarning});
  PolicyImpactMonitor impact;
  Value::Map response;
  impact.Read(SmallSectionsPolicy("{}", R"({"metrics":{"noisy_process_tracking_window_seconds":3600}})"),
              response);
  EXPECT_EQ(impact.trackingWindowSeconds, 43200u);
  EXPECT_EQ(logs.Count("Invalid noisy process tracking window (3600)"), 1u);

  PolicyAgentComms agent;
  agent.Read(SmallSectionsPolicy("{}", R"({"agent_comms":{"orphaned":{"failure_count_threshold":10}}})"),
             response);
  EXPECT_EQ(agent.failureCountThreshold, 10u);
  EXPECT_EQ(agent.failureCountAfterAgentStart, 10u);
}

TEST(SmallSectionsTest, ThePolicysRemediationSwitchOverridesTheGlobalOne) {
  struct Case {
    std::string linuxJson;
    bool expected;
  };
  const Case cases[] = {
      {R"({"advanced":{"agent":{"orphaned_remediation":false}}})", false},
      {"{}", true},
  };
  for (const Case& c : cases) {
    PolicyAgentComms reader;
    Value::Map response;
    reader.Read(SmallSectionsPolicy(c.linuxJson, R"({"agent_comms":{"orphaned":{"attempt_to_start_agent":true}}})"),
                response);
    EXPECT_EQ(reader.orphanedRemediation, c.expected) << c.linuxJson;
  }
}

TEST(SmallSectionsTest, PopupsStayOnWithoutKeysAndTheReadIsRecorded) {
  PolicyEndUserNotification reader;
  Value::Map response;
  reader.Read(SmallSectionsPolicy(R"({"popup":{"memory_protection":{"enabled":false,"message":"Stopped"}}})"),
              response);
  EXPECT_TRUE(reader.malwarePopup);
  EXPECT_TRUE(reader.behaviorPopup);
  EXPECT_FALSE(reader.memoryPopup);
  EXPECT_STREQ(reader.memoryMessage.GetUtf8(true), "Stopped");
  EXPECT_STREQ(reader.malwareMessage.GetUtf8(true), "");
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureUserNotification),
            "success");
}

}  // namespace
