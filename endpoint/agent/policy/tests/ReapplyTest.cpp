#include <gtest/gtest.h>

#include <atomic>

#include "PolicyConfig.h"
#include "PolicySection.h"
#include "Value.h"

namespace {

std::atomic<int32_t> gNestedStatus{1};
std::atomic<int> gCalls{0};

StatusCode AskForAnotherApplication(PolicySection*, const Value::Map&, Value::Map&) {
  ++gCalls;
  Value::Map scratch;
  gNestedStatus = PolicyConfig::ReapplyCurrentPolicy(scratch, true);
  return StatusCode::Success;
}

// A configure step that asks for a re-application must not wait on, or re-enter, the one it
// runs in.
TEST(ReapplyTest, AReapplicationFromTheApplyingThreadIsRefusedAtOnce) {
  ASSERT_EQ(PolicyConfig::RegisterConfigurationCallback("logging", &AskForAnotherApplication),
            StatusCode::Success);
  Value::Map policy, response;
  ASSERT_EQ(PolicyConfig::ApplyParsedPolicy(policy, response), StatusCode::Success);
  EXPECT_EQ(gNestedStatus.load(), StatusCode::TheMessageIsIgnored);
  EXPECT_EQ(gCalls.load(), 1);

  gNestedStatus = 1;
  Value::Map again;
  EXPECT_EQ(PolicyConfig::ReapplyCurrentPolicy(again, false), StatusCode::Success);
  EXPECT_EQ(gCalls.load(), 2);
  EXPECT_EQ(gNestedStatus.load(), StatusCode::TheMessageIsIgnored);
}

}  // namespace
