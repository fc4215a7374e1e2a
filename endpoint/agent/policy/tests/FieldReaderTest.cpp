#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

Value::Map Parse(const std::string& json) {
  Value::Map map;
  EXPECT_EQ(map.ParseJson(json, false), StatusCode::Success) << json;
  return map;
}

TEST(FieldReaderTest, ValuesConvertOrCountAsMissing) {
  Value::Map policy = Parse(
      R"({"a":{"text":"x","flag":true,"five":5,"list":[1],"big":256,"neg":-1,"btext":"true"}})");
  Value::Map response;
  std::string text = "before";
  EXPECT_EQ(PolicyLogging::ReadString(policy, response, "a.flag", text, true), 0);
  EXPECT_EQ(text, "true");
  EXPECT_EQ(PolicyLogging::ReadString(policy, response, "a.five", text, true), 0);
  EXPECT_EQ(text, "5");
  EXPECT_EQ(PolicyLogging::ReadString(policy, response, "a.list", text, true),
            StatusCode::InvalidConfiguration);
  EXPECT_EQ(text, "5");

  bool flag = false;
  EXPECT_EQ(PolicyLogging::ReadBool(policy, response, "a.btext", flag, true), 0);
  EXPECT_TRUE(flag);
  EXPECT_EQ(PolicyLogging::ReadBool(policy, response, "a.text", flag, true),
            StatusCode::InvalidConfiguration);

  uint8_t small = 7;
  EXPECT_EQ(PolicyLogging::ReadU8(policy, response, "a.big", small),
            StatusCode::InvalidConfiguration);
  EXPECT_EQ(small, 7);
  uint64_t wide = 9;
  EXPECT_EQ(PolicyLogging::ReadU64(policy, response, "a.neg", wide, true),
            StatusCode::InvalidConfiguration);
  EXPECT_EQ(wide, 9u);
  EXPECT_EQ(PolicyLogging::ReadU64(policy, response, "a.big", wide, true), 0);
  EXPECT_EQ(wide, 256u);
}

TEST(FieldReaderTest, WrongTypedSwitchesKeepTheirDefaultWithAWarning) {
  Value::Map policy = Parse(R"({"inputs":[{"policy":{"linux":{"events":{"process":"yes","file":1,
      "network":{"on":true},"dns":"false","tty":true}}}}]})");
  const struct {
    const char* key;
    bool fallback;
    StatusCode status;
    bool after;
    const char* warning;  // empty: none
  } cases[] = {
      {"events.process", true, StatusCode::InvalidConfiguration, true,
       "field (inputs[0].policy.linux.events.process) has type string, not bool: using the default true"},
      {"events.file", true, StatusCode::InvalidConfiguration, true,
       "field (inputs[0].policy.linux.events.file) has type unsigned number, not bool: using the default true"},
      {"events.network", false, StatusCode::InvalidConfiguration, false,
       "field (inputs[0].policy.linux.events.network) has type map, not bool: using the default false"},
      {"events.dns", true, StatusCode::Success, false, ""},
      {"events.tty", false, StatusCode::Success, true, ""},
      {"events.missing", true, StatusCode::InvalidConfiguration, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    LogCapture capture({LogWarning});
    Value::Map response;
    bool flag = c.fallback;
    EXPECT_EQ(PolicyLogging::ReadLinuxBool(policy, response, c.key, flag, true), c.status);
    EXPECT_EQ(flag, c.after);
    const std::vector<std::string> lines = capture.Lines();
    if (*c.warning == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    }
  }
}

TEST(FieldReaderTest, PrefixesNameTheirBranches) {
  Value::Map policy = Parse(R"({"inputs":[{"policy":{"linux":{"advanced":{"n":3}}}}],
      "diagnostic":{"linux":{"d":"dx"}},"global":{"linux":{"g":true,"m":{"k":1}}}})");
  Value::Map response;
  uint32_t number = 0;
  EXPECT_EQ(PolicyLogging::ReadLinuxU32(policy, response, "advanced.n", number), 0);
  EXPECT_EQ(number, 3u);
  std::string text;
  EXPECT_EQ(PolicyLogging::ReadDiagnosticString(policy, response, "d", text), 0);
  EXPECT_EQ(text, "dx");
  bool flag = false;
  EXPECT_EQ(PolicyLogging::ReadGlobalBool(policy, response, "g", flag, true), 0);
  EXPECT_TRUE(flag);
  Value::Map whole;
  ASSERT_EQ(PolicyLogging::ReadGlobalObject(policy, response, "", whole), 0);
  EXPECT_TRUE(whole.Contains("m"));
}

TEST(FieldReaderTest, MissingKeysAreLoggedOnlyWhenReported) {
  Value::Map policy = Parse(R"({"inputs":[{"policy":{"strict":"advanced"}}]})");
  Value::Map response;
  LogCapture capture({LogDebug});
  std::string text;
  EXPECT_EQ(PolicyLogging::ReadString(policy, response, "quiet", text, false),
            StatusCode::InvalidConfiguration);
  EXPECT_EQ(capture.Count("not found in config"), 0u);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::LoadConfig), "");
  EXPECT_EQ(PolicyLogging::ReadString(policy, response, "loud", text, true),
            StatusCode::InvalidConfiguration);
  EXPECT_EQ(capture.Count("field (loud) not found in config"), 1u);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::LoadConfig), "warning");
}

TEST(FieldReaderTest, StrictModesDecideWhichMissingKeysWarn) {
  struct Case {
    const char* mode;
    const char* key;
    bool warns;
  };
  for (const Case& c : {
           Case{"advanced", "inputs[0].policy.linux.advanced.logging.file", true},
           Case{"ADVANCED", "output.x", true},
           Case{"normal", "inputs[0].policy.linux.advanced.logging.file", false},
           Case{"normal", "diagnostic.linux.x", false},
           Case{"normal", "actions.x", false},
           Case{"normal", "inputs[0].policy.linux.malware.mode", true},
           Case{"Normal", "output.trovex.ssl.verification_mode", true},
           Case{"off", "output.x", false},
           Case{"false", "output.x", false},
           Case{"true", "output.x", false},
       }) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.key);
    Value::Map policy = Parse(std::string(R"({"inputs":[{"policy":{"strict":")") + c.mode +
                              R"("}}]})");
    Value::Map response;
    PolicyLogging::CheckStrict(policy, c.key, response);
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::LoadConfig),
              c.warns ? "warning" : "");
  }
}

TEST(FieldReaderTest, AnUnknownStrictModeIsLoggedAtEveryMissingKey) {
  Value::Map policy = Parse(R"({"inputs":[{"policy":{"strict":"true"}}]})");
  Value::Map response;
  LogCapture capture({LogNotice});
  bool flag = false;
  PolicyLogging::ReadLinuxBool(policy, response, "a", flag, true);
  PolicyLogging::ReadLinuxBool(policy, response, "b", flag, true);
  EXPECT_EQ(capture.Count("Unknown strict mode (true), ignoring"), 2u);
  EXPECT_FALSE(response.Contains("actions"));
}

}  // namespace
