#include "PolicyAlerts.h"

#include <gtest/gtest.h>

#include <string>

#include "ParsedPolicy.h"
#include "PolicyFileScore.h"
#include "PolicyMemoryProtection.h"
#include "Value.h"
#include "support/LogCapture.h"

namespace {

Value::Map AlertsPolicy(const std::string& linuxJson) {
  Value::Map policy;
  EXPECT_EQ(policy.ParseJson(R"({"inputs":[{"policy":{"linux":)" + linuxJson + "}}]}", false),
            StatusCode::Success);
  return policy;
}

TEST(AlertsTest, YaraLoadingFollowsTheMemoryProtectionReader) {
  ParsedPolicy parsed;
  auto& memory = dynamic_cast<PolicyMemoryProtection&>(*parsed.sections.at("memoryProtection"));
  memory.memoryScan = true;
  memory.diagnosticMemoryScan = false;
  PolicyAlerts reader;
  Value::Map response;
  ASSERT_EQ(reader.Read(AlertsPolicy("{}"), response, &parsed, ArtifactMap()), StatusCode::Success);
  EXPECT_TRUE(reader.productionYara.enabled);
  EXPECT_FALSE(reader.diagnosticYara.enabled);
  EXPECT_EQ(reader.productionYara.artifactName, "production-malware-signature-v1-linux");
  EXPECT_EQ(reader.diagnosticYara.ruleSetId, "memoryscan-diagnostic");
  EXPECT_EQ(reader.productionYara.kind, "memory");

  // Read on its own, without the other readers, both stay off.
  PolicyAlerts alone;
  alone.Read(AlertsPolicy("{}"), response);
  EXPECT_FALSE(alone.productionYara.enabled);
  EXPECT_EQ(alone.productionYara.ruleSetId, "memoryscan-production");
}

TEST(AlertsTest, AListThatTestsAHashSwitchesItOn) {
  struct Case {
    std::string linuxJson;
    ArtifactMap artifacts;
    bool md5, sha1;
    size_t lines;
  };
  const std::string testsMd5 = R"({"entries":[{"field":"file.hash.md5","value":"x"}]})";
  const std::string testsSha1 = R"({"entries":[{"field":"process.hash.sha1","value":"x"}]})";
  const Case cases[] = {
      {"{}", {}, false, false, 0},
      {R"({"advanced":{"alerts":{"hash":{"md5":true}}}})", {}, true, false, 0},
      {"{}", {{"endpoint-trustlist-linux-v1", testsMd5}}, true, false, 1},
      {"{}", {{"endpoint-blocklist-linux-v1", testsSha1}, {"endpoint-exceptionlist-linux-v1", testsMd5}},
       true, true, 2},
      // Case matters: ".hash.MD5" names no hash.
      {"{}", {{"endpoint-trustlist-linux-v1", R"({"f":"file.hash.MD5"})"}}, false, false, 0},
  };
  for (const Case& c : cases) {
    LogCapture logs({LogInfo});
    PolicyAlerts reader;
    Value::Map response;
    reader.Read(AlertsPolicy(c.linuxJson), response, nullptr, c.artifacts);
    EXPECT_EQ(reader.alertMd5, c.md5) << c.linuxJson;
    EXPECT_EQ(reader.alertSha1, c.sha1) << c.linuxJson;
    EXPECT_EQ(logs.Count("Implicitly enabling '"), c.lines);
  }
  // A switch already on needs no artifact; an off one with the artifact missing stops there.
  bool on = true, off = false;
  EXPECT_EQ(PolicyAlerts::ImplicitlyEnable({}, "missing", {{".a", "a", &on}}), StatusCode::Success);
  EXPECT_EQ(PolicyAlerts::ImplicitlyEnable({}, "missing", {{".a", "a", &off}}),
            StatusCode::NotFound);
}

TEST(AlertsTest, TheFileScoreTakesItsHashesFromTheAlertsSection) {
  PolicyFileScore reader;
  Value::Map response;
  const ArtifactMap artifacts = {
      {"endpoint-exceptionlist-linux-v1", R"({"entries":[{"field":"file.hash.sha1"}]})"}};
  reader.Read(AlertsPolicy(R"({"advanced":{"alerts":{"hash":{"md5":true}}}})"), response, nullptr,
              artifacts);
  EXPECT_TRUE(reader.alertMd5);
  EXPECT_TRUE(reader.alertSha1);
}

}  // namespace
