#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PolicyConfig.h"
#include "PolicySection.h"
#include "Value.h"

namespace {

std::vector<std::string> gConfigured;

template <int N>
StatusCode Note(PolicySection* section, const Value::Map&, Value::Map&) {
  static const char* const kNames[] = {"impactMonitor", "qa", "comms"};
  // These sections have no reader yet, so their components are configured without one.
  if (section != nullptr) return StatusCode::UnexpectedFailure;
  gConfigured.push_back(kNames[N]);
  return StatusCode::Success;
}

// Registration order does not matter: components are configured in the fixed order.
TEST(ComponentOrderTest, ComponentsAreConfiguredInTheFixedOrder) {
  EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback("documentLogging", &Note<0>),
            StatusCode::NotFound);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("impactMonitor", &Note<0>),
            StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("qa", &Note<1>), StatusCode::Success);
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("comms", &Note<2>), StatusCode::Success);
  EXPECT_EQ(PolicyConfig::RegisterConfigurationCallback("qa", &Note<2>),
            StatusCode::AlreadyExists);
  Value::Map policy, response;
  ASSERT_EQ(PolicyConfig::ApplyParsedPolicy(policy, response), StatusCode::Success);
  EXPECT_EQ(gConfigured, (std::vector<std::string>{"qa", "comms", "impactMonitor"}));
}

}  // namespace
