#include "AbsentComponents.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "Value.h"

namespace {

class AbsentComponentsTest : public testing::Test {
 protected:
  void SetUp() override { PolicyTestSupport::ResetCore(); }
  void TearDown() override {
    Policy::Stop();
    PolicyConfig::SetHooks(PolicyHooks());
  }
};

// With the absent components in their slots and every built one succeeding, the application
// reaches its end and the policy as a whole succeeds.
TEST_F(AbsentComponentsTest, TheyLeaveBuiltComponentsActionsAloneAndThePolicySucceeds) {
  for (const char* name : AbsentComponents::All()) {
    ASSERT_EQ(AbsentComponents::Register(name), StatusCode::Success) << name;
  }
  Value::Map document;
  ASSERT_EQ(
      document.ParseJson(
          R"({"revision":"1","hubrik":{"hosts":["hubrik.example"],"agent":{"id":"a"},"host":{"id":"h"}},
      "output":{"file":{"path":"/nonexistent/out.ndjson"}},"inputs":[{"id":"p","name":"absent",
      "revision":"1","policy":{"linux":{"malware":{"mode":"prevent"}}}}]})",
          false),
      StatusCode::Success);
  Value::Map applied;
  EXPECT_EQ(PolicyTestSupport::SignAndApply(document, applied), StatusCode::Success);

  // File scoring runs now: its actions are its own, no longer answered as not built.
  const PolicyAction built[] = {
      PolicyAction::ConfigureMalware,
      PolicyAction::ConfigureDiagnosticMalware,
  };
  for (PolicyAction action : built) {
    SCOPED_TRACE(PolicyResponse::ActionName(action));
    EXPECT_NE(PolicyResponse::GetActionStatus(applied, action), "unsupported");
    EXPECT_NE(PolicyTestSupport::ActionMessage(applied, PolicyResponse::ActionName(action)),
              "Not supported by this build");
  }
  EXPECT_EQ(PolicyResponse::GetActionStatus(applied, PolicyAction::Workflow), "success");
  std::string overall;
  applied.GetString("status", overall);
  EXPECT_EQ(overall, "success");
  std::string configuration;
  applied.GetAtPath("response.configurations.malware.status", configuration);
  EXPECT_NE(configuration, "unsupported");
}

TEST_F(AbsentComponentsTest, OnlyAbsentComponentsOfThePolicyOrderRegister) {
  const std::set<std::string> order(PolicyConfig::kComponentOrder,
                                    PolicyConfig::kComponentOrder + PolicyConfig::kComponentCount);
  for (const char* name : AbsentComponents::All()) {
    EXPECT_EQ(order.count(name), 1u) << name;
  }
  EXPECT_EQ(AbsentComponents::Register("events"), StatusCode::NotFound);
  EXPECT_EQ(AbsentComponents::Register("endpointDiagnostics"), StatusCode::NotFound);
  // A component started again registers the same step again.
  ASSERT_EQ(AbsentComponents::Register("cloudServices"), StatusCode::Success);
  EXPECT_EQ(AbsentComponents::Register("cloudServices"), StatusCode::Success);
  EXPECT_EQ(AbsentComponents::Register("fileScore"), StatusCode::NotFound) << "it runs now";
}

}  // namespace
