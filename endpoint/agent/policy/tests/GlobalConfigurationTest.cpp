#include <gtest/gtest.h>

#include <string>

#include "PolicyCoreFixture.h"
#include "support/LogCapture.h"

namespace {

constexpr const char* kEndpoint =
    R"({"field":"agent.type","operator":"included","type":"exact_cased","value":"endpoint"})";

// A global configuration whose one dynamic entry has the given filter and set/delete parts.
std::string WithEntry(const std::string& filter, const std::string& rest) {
  return R"({"linux":{"static":{"kept":true},"dynamic":[{"filter":)" + filter + "," + rest +
         "}]}}";
}

class GlobalConfigurationTest : public PolicyCoreTest {
 protected:
  Value::Map Merged(const std::string& configuration, const std::string& policy = "{}") {
    artifacts->SetGlobalConfiguration(configuration);
    Value::Map document;
    EXPECT_EQ(document.ParseJson(policy, false), StatusCode::Success);
    EXPECT_EQ(PolicyConfig::MergeGlobalConfiguration(document), StatusCode::Success);
    return document;
  }
};

TEST_F(GlobalConfigurationTest, DynamicEntriesSetOrClearMatchingPaths) {
  const std::string all = std::string(R"({"entries":[)") + kEndpoint + "]}";
  const std::string other =
      R"({"entries":[{"field":"agent.type","operator":"included","type":"exact_cased","value":"other"}]})";
  const std::string path = "inputs[0].policy.linux.advanced.x.y";
  struct Case {
    std::string what, configuration, expected;
    const char* line;
  };
  const Case cases[] = {
      {"bool", WithEntry(all, R"("operation":"set","field":")" + path +
                                  R"(","type":"bool","value":true)"),
       "true", nullptr},
      {"uint from text", WithEntry(all, R"("operation":"set","field":")" + path +
                                            R"(","type":"uint","value":"12")"),
       "12", nullptr},
      {"int appended to a list", WithEntry(all, R"("operation":"set","field":")" + path +
                                                    R"([]","type":"int","value":-5)"),
       "[-5]", nullptr},
      {"uint from no number", WithEntry(all, R"("operation":"set","field":")" + path +
                                                 R"(","type":"uint","value":"abc")"),
       "absent", "Failed to parse or assign uint dynamic config value: "},
      {"other agent type", WithEntry(other, R"("operation":"set","field":")" + path +
                                                R"(","type":"bool","value":true)"),
       "absent", "Skipping dynamic global config entry which does not match filter: "},
      {"no filter", R"({"linux":{"dynamic":[{"operation":"set","field":"a","type":"bool","value":true}]}})",
       "absent", "Skipping dynamic global config entry which does not match filter: "},
      {"capital Set", WithEntry(all, R"("operation":"Set","field":")" + path +
                                         R"(","type":"bool","value":true)"),
       "absent", "Received dynamic config entry with unknown operation: "},
      {"unknown type", WithEntry(all, R"("operation":"set","field":")" + path +
                                          R"(","type":"float","value":1)"),
       "absent", "Received dynamic config entry with unknown type: "},
      {"delete", WithEntry(all, R"("operation":"delete","field":"inputs[0].policy.linux.advanced.x.y")"),
       "null", nullptr},
  };
  for (const Case& c : cases) {
    LogCapture logs({LogTrace});
    const Value::Map document =
        Merged(c.configuration, R"({"inputs":[{"policy":{"linux":{"advanced":{"x":{"z":1}}}}}]})");
    const Value::Ptr* at = nullptr;
    Value::Map x;
    std::string value = "absent";
    if (document.GetAtPath("inputs[0].policy.linux.advanced.x", x) == StatusCode::Success &&
        (at = x.Find("y")) != nullptr) {
      std::string json;
      (*at)->AppendJson(json);
      value = json;
    }
    EXPECT_EQ(value, c.expected) << c.what;
    if (c.line != nullptr) {
      EXPECT_EQ(logs.Count(c.line), 1u) << c.what;
    }
  }
}

TEST_F(GlobalConfigurationTest, LaterEntriesWinAndSingleNestedConditionsNameTheAgentType) {
  const std::string set = R"("operation":"set","field":"n","type":"int","value":)";
  const Value::Map twice = Merged(R"({"linux":{"dynamic":[{"filter":{"entries":[)" +
                                  std::string(kEndpoint) + "]}," + set + "1},{\"filter\":{\"entries\":[" +
                                  kEndpoint + "]}," + set + "2}]}}");
  int64_t n = 0;
  EXPECT_EQ(twice.GetS64("n", n), StatusCode::Success);
  EXPECT_EQ(n, 2);

  // A nested condition that any document meets alone is narrowed to this agent type, and the
  // narrowed filter stays in the merged configuration.
  const std::string anyVersion =
      R"({"entries":[{"type":"nested","entries":[{"field":"host.os.type","operator":"included","type":"exact_cased","value":"linux"}]}]})";
  const Value::Map nested = Merged(WithEntry(anyVersion, set + "3"));
  EXPECT_EQ(nested.GetS64("n", n), StatusCode::Success);
  size_t inner = 0;
  Value::Map filterEntry;
  ASSERT_EQ(nested.GetAtPath("global.linux.dynamic[0].filter.entries[0]", filterEntry),
            StatusCode::Success);
  ASSERT_EQ(filterEntry.GetVectorSize("entries", inner), StatusCode::Success);
  EXPECT_EQ(inner, 2u);
}

TEST_F(GlobalConfigurationTest, WithoutTheArtifactNoEarlierGlobalPartSurvives) {
  // A set without a global configuration is no fault of the service: said at info.
  for (const int32_t level : {LogError, LogInfo}) {
    LogCapture logs({level});
    const Value::Map document = Merged("", R"({"global":{"linux":{"stale":true}}})");
    EXPECT_FALSE(document.Contains("global"));
    EXPECT_EQ(logs.Count("Global configuration artifact is not available: the global artifact "
                         "set holds none"),
              level == LogInfo ? 1u : 0u)
        << level;
  }
  LogCapture logs({LogError});
  const Value::Map broken = Merged("linux: [unclosed", R"({"global":{}})");
  EXPECT_FALSE(broken.Contains("global"));
  EXPECT_EQ(logs.Count("Unable to read global configuration."), 1u);
  const Value::Map kept = Merged(R"({"linux":{"static":{"kept":true}}})");
  bool flag = false;
  EXPECT_EQ(kept.GetAtPath("global.linux.static.kept", flag), StatusCode::Success);
  EXPECT_TRUE(flag);
}

}  // namespace
