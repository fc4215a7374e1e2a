#include "PolicyLogging.h"

#include <gtest/gtest.h>

#include <string>

#include "PolicyResponse.h"
#include "ResponseText.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

Value::Map LoggingJson(const std::string& json) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(json, false), StatusCode::Success) << json;
  return map;
}

std::string LoggingPolicy(const std::string& agentLevel, const std::string& advanced,
                   const std::string& strict = "") {
  std::string root = "{";
  if (!agentLevel.empty()) root += R"("hubrik":{"agent":{"logging":{"level":)" + agentLevel + "}}},";
  root += R"("inputs":[{"policy":{)";
  if (!strict.empty()) root += R"("strict":")" + strict + R"(",)";
  root += R"("linux":{"advanced":{"logging":)" + advanced + "}}}}]}";
  return root;
}

TEST(PolicyLoggingTest, ReadsTheAgentLevelThenTheAdvancedHandlerLevels) {
  struct Case {
    const char* name;
    std::string policy;
    LoggingConfig expected;
  };
  const Case cases[] = {
      {"no logging keys", R"({"inputs":[{"policy":{"linux":{}}}]})", {}},
      {"agent level", R"({"hubrik":{"agent":{"logging":{"level":"debug"}}}})",
       {{"file", "debug"}}},
      {"advanced levels replace it",
       LoggingPolicy(R"("debug")", R"({"file":"warning","stdout":"info","syslog":"OFF","stderr":"false"})"),
       {{"file", "warning"}, {"stdout", "info"}}},
      {"switched off keeps the agent level", LoggingPolicy(R"("notice")", R"({"file":"off"})"),
       {{"file", "notice"}}},
      {"OFF in capitals", LoggingPolicy(R"("info")", R"({"file":"OFF"})"), {{"file", "info"}}},
      {"the file key wins", LoggingPolicy(R"("info")", R"({"file":"trace"})"), {{"file", "trace"}}},
      {"case kept", LoggingPolicy("", R"({"syslog":"Warning"})"), {{"syslog", "Warning"}}},
      {"number as text", LoggingPolicy("", R"({"stderr":7})"), {{"stderr", "7"}}},
      {"a list is no level", LoggingPolicy(R"(["debug"])", R"({"stdout":{"level":"info"}})"), {}},
      {"unknown handlers are not read", LoggingPolicy("", R"({"console":"info"})"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyLogging section;
    section.levels = {{"stale", "info"}};
    Value::Map response;
    EXPECT_EQ(section.Read(LoggingJson(c.policy), response), StatusCode::Success);
    EXPECT_EQ(section.levels, c.expected);
    EXPECT_EQ(section.Name(), "logging");
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureLogging),
              "success");
    EXPECT_EQ(ActionMessage(response, "configure_logging"),
              "Successfully read logging configuration");
  }
}

TEST(PolicyLoggingTest, OneLevelAtATime) {
  struct Case {
    const char* name;
    const char* policy;
    bool linuxForm;
    StatusCode status;
    const char* out;
  };
  const char* key = "advanced.logging.file";
  const Case cases[] = {
      {"found", R"({"advanced":{"logging":{"file":"Debug"}}})", false, 0, "Debug"},
      {"linux form", R"({"inputs":[{"policy":{"linux":{"advanced":{"logging":{"file":"x"}}}}}]})",
       true, 0, "x"},
      {"false", R"({"advanced":{"logging":{"file":"FALSE"}}})", false,
       StatusCode::FeatureIsDisabled, "before"},
      {"missing", R"({})", false, StatusCode::InvalidConfiguration, "before"},
      {"plain key is not the linux one", R"({"advanced":{"logging":{"file":"x"}}})", true,
       StatusCode::InvalidConfiguration, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "before";
    Value::Map response;
    EXPECT_EQ(PolicyLogging::ReadLoggingLevel(LoggingJson(c.policy), response, key, out, c.linuxForm),
              c.status);
    EXPECT_EQ(out, c.out);
  }
}

TEST(PolicyLoggingTest, StrictModeAndTheInfoLines) {
  struct Case {
    const char* strict;
    const char* message;
  };
  // In normal mode only the agent's key counts: the others are advanced settings.
  const Case cases[] = {
      {"normal", "Strict mode failure, missing hubrik.agent.logging.level"},
      {"advanced", "Strict mode failure, missing inputs[0].policy.linux.advanced.logging.file"},
      {"off", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strict);
    PolicyLogging section;
    Value::Map response;
    section.Read(LoggingJson(LoggingPolicy("", "{}", c.strict)), response);
    EXPECT_EQ(ActionMessage(response, "load_config"), c.message);
  }

  LogCapture log({LogInfo});
  PolicyLogging section;
  Value::Map response;
  section.Read(LoggingJson(R"({"hubrik":{"agent":{"logging":{"level":"debug"}}}})"), response);
  EXPECT_EQ(log.Count("Read Logging config:"), 1u);
  EXPECT_EQ(log.Count("    file: debug"), 1u);
  EXPECT_EQ(log.Count(": "), 2u) << "one line per entry, and the response line";
}

}  // namespace
