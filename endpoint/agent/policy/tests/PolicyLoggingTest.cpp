#include "PolicyLogging.h"

#include <gtest/gtest.h>

#include <string>

#include "PolicyResponse.h"
#include "Value.h"

namespace {

TEST(PolicyLoggingTest, ReadsTheAgentLevelThenTheAdvancedHandlerLevels) {
  struct Case {
    const char* name;
    const char* policy;
    LoggingConfig expected;
  };
  const Case cases[] = {
      {"no logging keys", R"({"inputs":[{"policy":{"linux":{}}}]})", {}},
      {"agent level", R"({"hubrik":{"agent":{"logging":{"level":"debug"}}}})",
       {{"file", "debug"}}},
      {"advanced levels replace it",
       R"({"hubrik":{"agent":{"logging":{"level":"debug"}}},
           "inputs":[{"policy":{"linux":{"advanced":{"logging":
             {"file":"warning","stdout":"info","syslog":"OFF","stderr":"false"}}}}}]})",
       {{"file", "warning"}, {"stdout", "info"}}},
      {"switched off keeps the agent level",
       R"({"hubrik":{"agent":{"logging":{"level":"notice"}}},
           "inputs":[{"policy":{"linux":{"advanced":{"logging":{"file":"off"}}}}}]})",
       {{"file", "notice"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map policy;
    ASSERT_EQ(policy.ParseJson(c.policy, false), StatusCode::Success);
    PolicyLogging section;
    section.config = {{"stale", "info"}};
    Value::Map response;
    EXPECT_EQ(section.Read(policy, response), StatusCode::Success);
    EXPECT_EQ(section.config, c.expected);
    EXPECT_EQ(section.Name(), "logging");
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureLogging),
              "success");
  }
}

}  // namespace
