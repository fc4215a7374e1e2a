#include "UtilizationLimits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicySmallSections.h"
#include "PolicyTestSupport.h"
#include "Value.h"

namespace {

struct LimitCall {
  uint32_t percent;
  bool perCpu;
};
std::vector<LimitCall> gCalls;
StatusCode gResult = StatusCode::Success;

StatusCode RecordLimit(uint32_t percent, bool perCpu) {
  gCalls.push_back({percent, perCpu});
  return gResult;
}

class UtilizationLimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gResult = StatusCode::Success;
    UtilizationLimits::SetApplyCpuLimit(&RecordLimit);
  }
  void TearDown() override { UtilizationLimits::SetApplyCpuLimit(nullptr); }

  static std::shared_ptr<const PolicySection> Section(uint32_t percent) {
    auto section = std::make_shared<PolicyUtilizationLimits>();
    section->cpuPercent = percent;
    return section;
  }
};

TEST_F(UtilizationLimitsTest, EachApplicationWritesItsLimitAndReportsTheOutcome) {
  struct Case {
    const char* name;
    uint32_t percent;
    StatusCode result;
    const char* line;
  };
  const Case cases[] = {
      {"default", 50, StatusCode::Success, "Successfully applied aggregate CPU usage limit of: 50"},
      {"whole machine", 100, StatusCode::Success,
       "Successfully applied aggregate CPU usage limit of: 100"},
      {"no hierarchy", 20, StatusCode::NotSupported,
       "Failed to apply aggregate CPU usage limit of: 20 with error: Not supported"},
      {"write failed", 75, StatusCode::ExternalFailure,
       "Failed to apply aggregate CPU usage limit of: 75 with error: Failure in an external "
       "software component"},
      {"refused", 100, StatusCode::UnexpectedFailure,
       "Failed to apply aggregate CPU usage limit of: 100 with error: Unexpected failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gCalls.clear();
    gResult = c.result;
    LogCapture log;
    Value::Map response;
    EXPECT_EQ(UtilizationLimits::Apply(Section(c.percent), {}, response), StatusCode::Success);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].percent, c.percent);
    // The share is of all processors together.
    EXPECT_FALSE(gCalls[0].perCpu);
    EXPECT_EQ(UtilizationLimits::LastRequestedLimit(), c.percent);
    EXPECT_EQ(log.Count("Configuring Utilization Limits"), 1u);
    EXPECT_EQ(log.Count(c.line), 1u);
    EXPECT_EQ(log.Count("aggregate CPU usage limit"), 1u);
    EXPECT_EQ(response.Size(), 0u);
  }
}

TEST_F(UtilizationLimitsTest, WithoutItsSectionNothingIsWrittenAndTheLastLimitStays) {
  Value::Map response;
  ASSERT_EQ(UtilizationLimits::Apply(Section(30), {}, response), StatusCode::Success);
  gCalls.clear();
  LogCapture log;
  EXPECT_EQ(UtilizationLimits::Apply(nullptr, {}, response), StatusCode::Success);
  // Another component's record is no configuration of this one either.
  const std::shared_ptr<const PolicySection> other = std::make_shared<PolicyMetadata>();
  EXPECT_EQ(UtilizationLimits::Apply(other, {}, response), StatusCode::Success);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(log.Count("Utilization Limits configuration is invalid"), 2u);
  EXPECT_EQ(log.Count("aggregate CPU usage limit"), 0u);
  EXPECT_EQ(UtilizationLimits::LastRequestedLimit(), 30u);
}

class UtilizationLimitsPolicyTest : public UtilizationLimitsTest {
 protected:
  void SetUp() override {
    UtilizationLimitsTest::SetUp();
    PolicyTestSupport::ResetCore();
  }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
    UtilizationLimitsTest::TearDown();
  }

  static StatusCode ApplyPolicy(const std::string& cpu, const std::string& revision) {
    Value::Map document;
    const StatusCode parsed = document.ParseJson(
        R"({"revision":")" + revision +
            R"(","hubrik":{"hosts":["hubrik.example"],"agent":{"id":"a"},"host":{"id":"h"}},
        "output":{"file":{"path":"/nonexistent/out.ndjson"}},"inputs":[{"id":"p","name":"u",
        "revision":")" + revision + R"(","policy":{"linux":{"advanced":{"utilization_limits":
        {"cpu":")" + cpu + R"("}}}}}]})",
        false);
    if (parsed != StatusCode::Success) return parsed;
    Value::Map applied;
    return PolicyTestSupport::SignAndApply(document, applied);
  }
};

// Started as the service host starts it, the component takes every application's limit; a
// failed write does not fail the policy.
TEST_F(UtilizationLimitsPolicyTest, EveryPolicyApplicationReachesTheControlGroup) {
  ASSERT_EQ(UtilizationLimits::Start(), StatusCode::Success);
  EXPECT_STREQ(UtilizationLimits::GetName(), "utilizationLimits");
  EXPECT_EQ(ApplyPolicy("75", "1"), StatusCode::Success);
  gResult = StatusCode::NotSupported;
  EXPECT_EQ(ApplyPolicy("40", "2"), StatusCode::Success);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].percent, 75u);
  EXPECT_EQ(gCalls[1].percent, 40u);
  UtilizationLimits::Stop();
  EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(UtilizationLimitsPolicyTest, AStartFailsWhenTheSlotHoldsAnotherStep) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback(
                "utilizationLimits",
                [](const std::shared_ptr<const PolicySection>&, const ArtifactMap&,
                   Value::Map&) { return StatusCode(StatusCode::Success); }),
            StatusCode::Success);
  EXPECT_EQ(UtilizationLimits::Start(), StatusCode::AlreadyExists);
}

}  // namespace
