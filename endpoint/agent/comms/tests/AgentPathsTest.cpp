#include <gtest/gtest.h>

#include "AgentComms.h"
#include "Value.h"

namespace {

struct PathCase {
  const char* name;
  const char* before;  // JSON
  const char* path;
  bool create;
  int32_t status;
  const char* after;  // JSON
};

class SetPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(SetPathTest, StoresOrRefuses) {
  const PathCase& c = GetParam();
  Value::Map document;
  ASSERT_EQ(document.ParseJson(c.before), 0);
  EXPECT_EQ(AgentComms::SetPath(document, c.path, c.create, "v"), c.status);
  Value::Map expected;
  ASSERT_EQ(expected.ParseJson(c.after), 0);
  EXPECT_EQ(document.ToJson(), expected.ToJson());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SetPathTest,
    testing::Values(
        PathCase{"CreatesMaps", "{}", "agent.logging.level", true, 0,
                 R"({"agent":{"logging":{"level":"v"}}})"},
        PathCase{"NoCreateMissingMap", "{}", "agent.logging.level", false, -7, "{}"},
        PathCase{"NoSignedBlock", R"({"inputs":[{"a":1}]})", "inputs[0].signed.signature", false,
                 -7, R"({"inputs":[{"a":1}]})"},
        PathCase{"NoInputs", "{}", "inputs[0].signed.signature", false, -7, "{}"},
        PathCase{"IntoElement", R"({"inputs":[{"signed":{"signature":"x"}}]})",
                 "inputs[0].signed.signature", false, 0, R"({"inputs":[{"signed":{"signature":"v"}}]})"},
        PathCase{"LastElement", R"({"l":[{"n":1},{"n":2}]})", "l[-1].n", false, 0,
                 R"({"l":[{"n":1},{"n":"v"}]})"},
        PathCase{"LastOfEmpty", R"({"l":[]})", "l[-1].n", false, -37, R"({"l":[]})"},
        PathCase{"IndexOutOfRange", R"({"l":[{}]})", "l[3].n", false, -32, R"({"l":[{}]})"},
        PathCase{"ElementNotMap", R"({"l":[1]})", "l[0].n", false, -9, R"({"l":[1]})"},
        PathCase{"AppendLast", R"({"l":["a"]})", "l[]", false, 0, R"({"l":["a","v"]})"},
        PathCase{"AppendMapInMiddle", "{}", "l[].n", true, 0, R"({"l":[{"n":"v"}]})"},
        PathCase{"AppendInMiddleNoCreate", "{}", "l[].n", false, -2, "{}"},
        PathCase{"ElementAsLastPart", R"({"l":["a"]})", "l[0]", false, -2, R"({"l":["a"]})"},
        PathCase{"BracketNotAtEnd", "{}", "l[0]x.n", true, -2, "{}"},
        PathCase{"PlainKeyWithBracket", "{}", "a]b[", false, 0, R"({"a]b[":"v"})"},
        PathCase{"TrailingDotAfterCreate", "{}", "a.", true, -2, R"({"a":{}})"},
        PathCase{"EmptyPath", "{}", "", true, -2, "{}"},
        PathCase{"KeyHoldsOtherType", R"({"a":1})", "a.b", true, -9, R"({"a":1})"},
        PathCase{"BadIndex", R"({"l":[{}]})", "l[x].n", false, -36, R"({"l":[{}]})"}),
    [](const testing::TestParamInfo<PathCase>& param) { return std::string(param.param.name); });

TEST(SetPathBoolTest, StoresABool) {
  Value::Map document;
  ASSERT_EQ(AgentComms::SetPathBool(document, "features.fqdn.enabled", true, true), 0);
  bool enabled = false;
  ASSERT_EQ(document.GetAtPath("features.fqdn.enabled", enabled), 0);
  EXPECT_TRUE(enabled);
}

struct ClearCase {
  const char* name;
  const char* before;
  const char* path;
  int32_t status;
  const char* after;
};

class ClearPathTest : public testing::TestWithParam<ClearCase> {};

TEST_P(ClearPathTest, RemovesOrRefuses) {
  const ClearCase& c = GetParam();
  Value::Map document;
  ASSERT_EQ(document.ParseJson(c.before), 0);
  EXPECT_EQ(AgentComms::ClearPath(document, c.path), c.status);
  Value::Map expected;
  ASSERT_EQ(expected.ParseJson(c.after), 0);
  EXPECT_EQ(document.ToJson(), expected.ToJson());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ClearPathTest,
    testing::Values(
        ClearCase{"KeepsParentMap", R"({"policy":{"revision":"3","id":"p"}})", "policy.revision", 0,
                  R"({"policy":{"id":"p"}})"},
        ClearCase{"Absent", R"({"policy":{}})", "policy.revision", -7, R"({"policy":{}})"},
        ClearCase{"LeadingBracket", R"({"a":1})", "[0].a", -2, R"({"a":1})"},
        ClearCase{"AppendStepIsAKey", R"({"l[]":1,"l":[1]})", "l[]", 0, R"({"l":[1]})"},
        ClearCase{"ElementCannotGo", R"({"l":[{"a":1}]})", "l[0]", -106, R"({"l":[{"a":1}]})"},
        ClearCase{"InsideElement", R"({"l":[{"a":1,"b":2}]})", "l[0].a", 0, R"({"l":[{"b":2}]})"},
        ClearCase{"TrailingDot", R"({"a":{"b":1}})", "a.", -2, R"({"a":{"b":1}})"}),
    [](const testing::TestParamInfo<ClearCase>& param) { return std::string(param.param.name); });

}  // namespace
