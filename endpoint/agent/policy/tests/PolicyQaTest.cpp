#include "PolicyQa.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Value.h"

namespace {

Value::Map PolicyWithQa(const std::string& qa) {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":{"advanced":{"qa":)" + qa +
                                 "}}}}]}",
                             false),
            StatusCode::Success);
  return policy;
}

TEST(PolicyQaTest, SettingsArriveAsTextsAndOverridesAsLists) {
  using Settings = std::map<std::string, std::string>;
  using Overrides = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    const char* qa;
    Settings settings;
    Overrides overrides;
  };
  const Case cases[] = {
      {"texts, a boolean and a number", R"({"cred":"secret","abort":true,"reapply_policy_timeout":30,
        "telemetry_url":""})",
       {{"cred", "secret"}, {"abort", "true"}, {"reapply_policy_timeout", "30"},
        {"telemetry_url", ""}},
       {}},
      {"a list or an object is no text", R"({"logging":["on"],"hang_shutdown":{"a":1}})", {}, {}},
      {"unknown keys are not read", R"({"credential":"x"})", {}, {}},
      {"override lists, empty and non-list members skipped",
       R"({"proxy_lookup_override":{"output":["system","none"],"hubrik":[],"kestrix":"system"}})",
       {},
       {{"output", {"system", "none"}}}},
      {"an override that is no object", R"({"proxy_lookup_override":["system"]})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyQa reader;
    Value::Map response;
    EXPECT_EQ(reader.Read(PolicyWithQa(c.qa), response), StatusCode::Success);
    EXPECT_EQ(reader.settings, c.settings);
    EXPECT_EQ(reader.proxyLookupOverrides, c.overrides);
    // Nothing is recorded: no action belongs to this section.
    EXPECT_FALSE(response.Contains("actions"));
  }
}

TEST(PolicyQaTest, AReadOfAPolicyWithoutQaKeysEmptiesTheReader) {
  PolicyQa reader;
  Value::Map response;
  reader.Read(PolicyWithQa(R"({"cred":"c","proxy_lookup_override":{"output":["none"]}})"),
              response);
  ASSERT_EQ(reader.settings.size(), 1u);
  ASSERT_EQ(reader.proxyLookupOverrides.size(), 1u);
  reader.Read(PolicyWithQa("{}"), response);
  EXPECT_TRUE(reader.settings.empty());
  EXPECT_TRUE(reader.proxyLookupOverrides.empty());
}

}  // namespace
