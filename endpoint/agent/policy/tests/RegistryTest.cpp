#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PolicyCoreFixture.h"
#include "PolicyResponse.h"
#include "PolicySection.h"
#include "support/LogCapture.h"

namespace {

std::vector<std::string> gConfigured;

template <int Index>
StatusCode Note(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                Value::Map&) {
  gConfigured.push_back(PolicyConfig::kComponentOrder[Index]);
  return section ? StatusCode::Success : StatusCode::UnexpectedFailure;
}

StatusCode Other(const std::shared_ptr<const PolicySection>&, const ArtifactMap&, Value::Map&) {
  gConfigured.push_back("other");
  return StatusCode::Success;
}

class RegistryTest : public PolicyCoreTest {
 protected:
  void SetUp() override {
    PolicyCoreTest::SetUp();
    gConfigured.clear();
  }
};

TEST_F(RegistryTest, TheOrderHoldsTheEighteenNames) {
  const std::vector<std::string> expected = {
      "logging",       "qa",          "alerts",          "comms",
      "agentComms",    "diz",         "events",          "fileCache",
      "fileScore",     "endUserNotification", "utilizationLimits", "rulesEngine",
      "hostIsolation", "memoryProtection", "responseActions", "metadata",
      "cloudServices", "impactMonitor"};
  EXPECT_EQ(std::vector<std::string>(PolicyConfig::kComponentOrder,
                                     PolicyConfig::kComponentOrder + 18),
            expected);
}

TEST_F(RegistryTest, RegistrationRefusesUnknownAndTakenNames) {
  LogCapture logs({LogError});
  struct Case {
    std::string name;
    ConfigureCallback callback;
    int32_t expected;
  };
  const Case cases[] = {
      {"", &Note<0>, StatusCode::InvalidParameter},
      {"logging", nullptr, StatusCode::InvalidParameter},
      {"documentLogging", &Note<0>, StatusCode::NotFound},
      {"policy", &Note<0>, StatusCode::NotFound},
      {"logging", &Note<0>, StatusCode::Success},
      {"logging", &Note<0>, StatusCode::Success},
      {"logging", &Other, StatusCode::AlreadyExists},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback(c.name, c.callback), c.expected)
        << c.name;
  }
  EXPECT_EQ(logs.Count("Failed to register configuration callback for documentLogging: -7"), 1u);
  EXPECT_EQ(logs.Count("Failed to register configuration callback for logging: -21"), 1u);

  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  EXPECT_EQ(gConfigured, std::vector<std::string>{"logging"}) << "the first callback stays";

  // A stop empties the slots and keeps the names.
  Policy::Stop();
  ASSERT_EQ(Policy::Start(), StatusCode::Success);
  EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Other), StatusCode::Success);
}

TEST_F(RegistryTest, ComponentsAreConfiguredInTheFixedOrderWhateverTheRegistrationOrder) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("impactMonitor", &Note<17>),
            StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("comms", &Note<3>), StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("qa", &Note<1>), StatusCode::Success);
  PolicyTestSupport::FillEmptySlots();
  ApplySigned(Minimal());
  EXPECT_EQ(gConfigured, (std::vector<std::string>{"qa", "comms", "impactMonitor"}));
}

// A component whose start never registered ends the walk there: the later components keep
// their configuration and the connectivity check is not made.
TEST_F(RegistryTest, AMissingCallbackStopsTheWalkAtItsComponent) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &Note<0>), StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("qa", &Note<1>), StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("comms", &Note<3>), StatusCode::Success);
  EXPECT_EQ(ApplySigned(Minimal()), StatusCode::InitialPolicyApplicationFailed);
  EXPECT_EQ(gConfigured, (std::vector<std::string>{"logging", "qa"}));
  const Value::Map applied = Applied();
  EXPECT_EQ(Message(applied, "agent_connectivity"), "No action taken");
  EXPECT_EQ(Message(applied, "workflow"), "Failed to execute all workflows: Unexpected failure");
  EXPECT_EQ(PolicyConfig::GetApplicationState(), kPolicyFailed);
}

}  // namespace
