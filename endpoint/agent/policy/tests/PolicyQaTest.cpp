#include "PolicyQa.h"

#include <gtest/gtest.h>

#include <string>

#include "PolicyResponse.h"
#include "Value.h"

namespace {

using Settings = std::map<std::string, std::string>;
using Overrides = std::map<std::string, std::vector<std::string>>;

TEST(PolicyQaTest, SettingsAreTextsAndOverridesAreListsOfSources) {
  struct Case {
    const char* name;
    const char* qa;
    Settings settings;
    Overrides overrides;
  };
  const Case cases[] = {
      {"no qa keys", "{}", {}, {}},
      {"boolean and number as text",
       R"({"abort":true,"reapply_policy_timeout":30,"cred":"c","telemetry_url":""})",
       {{"abort", "true"}, {"reapply_policy_timeout", "30"}, {"cred", "c"}, {"telemetry_url", ""}},
       {}},
      {"a list or an object is no text", R"({"hang_shutdown":["true"],"logging":{"on":1}})", {},
       {}},
      {"unknown keys are not read", R"({"unknown":"x","staged_artifacts_rollout_allow_manifest_config_override":"yes"})",
       {{"staged_artifacts_rollout_allow_manifest_config_override", "yes"}}, {}},
      {"empty lists are skipped",
       R"({"proxy_lookup_override":{"output":["system","none"],"hubrik":[]}})", {},
       {{"output", {"system", "none"}}}},
      {"a text is no list", R"({"proxy_lookup_override":{"output":"system"}})", {}, {}},
      {"elements that are no text are left out",
       R"({"proxy_lookup_override":{"reputation":["none",{"x":1},"hubrik"]}})", {},
       {{"reputation", {"none", "hubrik"}}}},
      {"override as a list", R"({"proxy_lookup_override":["output"]})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map policy;
    ASSERT_EQ(policy.ParseJson(std::string(R"({"inputs":[{"policy":{"strict":"advanced",
        "linux":{"advanced":{"qa":)") + c.qa + "}}}}]}",
                               false),
              StatusCode::Success);
    PolicyQa section;
    section.settings = {{"stale", "x"}};
    section.proxyLookupOverrides = {{"stale", {"none"}}};
    Value::Map response;
    EXPECT_EQ(section.Read(policy, response), StatusCode::Success);
    EXPECT_EQ(section.settings, c.settings);
    EXPECT_EQ(section.proxyLookupOverrides, c.overrides);
    EXPECT_EQ(section.Name(), "qa");
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::LoadConfig), "")
        << "nothing is reported, even in advanced strict mode";
  }
}

}  // namespace
