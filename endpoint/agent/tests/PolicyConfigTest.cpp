#include "PolicyConfig.h"

#include <gtest/gtest.h>

#include <string>

#include "Log.h"
#include "Policy.h"
#include "PolicyTestSupport.h"
#include "Logging.h"
#include "PolicyResponse.h"
#include "PolicyLogging.h"
#include "Value.h"

namespace {

StatusCode Other(const std::shared_ptr<const PolicySection>&, const ArtifactMap&, Value::Map&) {
  return StatusCode::Success;
}

class PolicyConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { PolicyTestSupport::ResetCore(); }
  void TearDown() override {
    Policy::Stop();
    std::string message;
    Logging::Configure({}, message);
  }
};

TEST_F(PolicyConfigTest, RegistrationNeedsAKnownSectionAndOneCallbackPerSection) {
  EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback("", &Other), StatusCode::InvalidParameter);
  EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback("nonsense", &Other), StatusCode::NotFound);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Logging::OnPolicy),
            StatusCode::Success);
  EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Logging::OnPolicy),
            StatusCode::Success);
  EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Other),
            StatusCode::AlreadyExists);
}

TEST_F(PolicyConfigTest, AnApplicationConfiguresLoggingAndIsKeptForReapply) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Logging::OnPolicy),
            StatusCode::Success);
  Value::Map policy;
  ASSERT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":{"advanced":{"logging":
                               {"stderr":"error"}}}}}]})",
                             false),
            StatusCode::Success);
  Value::Map response;
  PolicyTestSupport::SignAndApply(policy, response);
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"stderr", "error"}}));
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureLogging), "success");

  // A later change of the caller's document is not what Reapply applies.
  ASSERT_EQ(policy.SetAtPath("inputs[0].policy.linux.advanced.logging.stderr", false, "bogus"),
            StatusCode::Success);
  std::string message;
  ASSERT_EQ(Logging::Configure({}, message), StatusCode::Success);
  PolicyConfig::Reapply();
  EXPECT_EQ(Logging::GetAppliedConfig(), (LoggingConfig{{"stderr", "error"}}));
}

TEST_F(PolicyConfigTest, AnInvalidLoggingSectionIsReportedButDoesNotFailTheApplication) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Logging::OnPolicy),
            StatusCode::Success);
  Value::Map policy;
  ASSERT_EQ(policy.ParseJson(R"({"hubrik":{"agent":{"logging":{"level":"loud"}}}})", false),
            StatusCode::Success);
  Value::Map response;
  PolicyTestSupport::SignAndApply(policy, response);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureLogging), "failure");
  std::string message;
  for (size_t i = 0; message.empty(); ++i) {
    Value::Map entry;
    ASSERT_EQ(response.GetMapFromArray("actions", i, entry), StatusCode::Success);
    std::string name;
    entry.GetString("name", name);
    if (name == "configure_logging") entry.GetString("message", message);
  }
  EXPECT_EQ(message, "Failed to configure logging");
}

TEST(LoggingOnPolicyTest, WithoutTheLoggingReaderItRecordsAnUnexpectedFailure) {
  Value::Map policy;
  Value::Map response;
  EXPECT_EQ(Logging::OnPolicy(nullptr, ArtifactMap(), response), StatusCode::Success);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureLogging), "failure");
}

}  // namespace
