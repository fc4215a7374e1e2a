#include "PolicyResponse.h"

#include <gtest/gtest.h>

#include <string>

#include "Value.h"

namespace {

std::string Field(Value::Map& response, size_t index, const char* key) {
  Value::Map entry;
  std::string text;
  if (response.GetMapFromArray("actions", index, entry) != StatusCode::Success) return "<none>";
  entry.GetString(key, text);
  return text;
}

TEST(PolicyResponseTest, StatusCodesMapToResponseStatuses) {
  struct Case {
    int32_t status;
    const char* expected;
  };
  for (const Case& c : {Case{0, "success"}, Case{-10000, "warning"}, Case{-10002, "warning"},
                        Case{-106, "unsupported"}, Case{-9999, "failure"}, Case{-2, "failure"},
                        Case{5, "failure"}}) {
    SCOPED_TRACE(c.status);
    Value::Map response;
    PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureLogging, "text",
                                       c.status);
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureLogging),
              c.expected);
    EXPECT_EQ(Field(response, 0, "name"), "configure_logging");
    EXPECT_EQ(Field(response, 0, "message"), "text");
  }
}

TEST(PolicyResponseTest, AMilderResultNeverReplacesAWorseOneAndFailuresAddUp) {
  Value::Map response;
  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureLogging, "read", 0);
  PolicyResponse::SetActionFromError(response, PolicyAction::LoadConfig, "loaded", 0);
  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureLogging, "bad level", -2);
  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureLogging, "late", 0);
  PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureLogging, "bad handler");

  size_t count = 0;
  ASSERT_EQ(response.GetVectorSize("actions", count), StatusCode::Success);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Field(response, 0, "status"), "failure");
  EXPECT_EQ(Field(response, 0, "message"), "bad level. bad handler");
  EXPECT_EQ(Field(response, 1, "name"), "load_config");
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::Workflow), "");
}

TEST(PolicyResponseTest, NamesOfActionsAndStatuses) {
  EXPECT_STREQ(PolicyResponse::ActionName(PolicyAction::ConfigureYaraRuleLoading),
               "configure_yara_rule_loading");
  EXPECT_STREQ(PolicyResponse::ActionName(static_cast<PolicyAction>(23)), "unknown_action");
  EXPECT_EQ(PolicyResponse::StatusFromName("warning"), PolicyResponseStatus::Warning);
  EXPECT_EQ(PolicyResponse::StatusFromName("Warning"), PolicyResponseStatus::Unknown);
  EXPECT_STREQ(PolicyResponse::StatusName(static_cast<PolicyResponseStatus>(9)), "unknown");
}

}  // namespace
