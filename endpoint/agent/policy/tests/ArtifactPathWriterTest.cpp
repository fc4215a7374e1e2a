#include <gtest/gtest.h>

#include <string>

#include "ArtifactPathWriter.h"
#include "StringTo.h"
#include "Value.h"

namespace {

TEST(ArtifactPathWriterTest, WritesAtDottedPathsWithListSteps) {
  int64_t unused = 0;
  const StatusCode badNumber = string_to_s64("x", 1, &unused);
  const std::string lists = R"({"a":[{"c":1},{"c":2},{"c":3}],"e":[],"s":"text"})";
  const struct {
    const char* name;
    std::string before;
    const char* path;
    bool create;
    int32_t status;
    std::string after;  // empty: as before
  } cases[] = {
      {"a plain key", "{}", "n", false, 0, R"({"n":7})"},
      {"maps made on the way", "{}", "a.b.c", true, 0, R"({"a":{"b":{"c":7}}})"},
      {"empty brackets append", R"({"a":{"b":[1]}})", "a.b[]", false, 0, R"({"a":{"b":[1,7]}})"},
      {"a list made on the way", "{}", "a.b[]", true, 0, R"({"a":{"b":[7]}})"},
      {"an element appended on the way", "{}", "a[].c", true, 0, R"({"a":[{"c":7}]})"},
      {"the last element", lists, "a[-1].c", false, 0,
       R"({"a":[{"c":1},{"c":2},{"c":7}],"e":[],"s":"text"})"},
      {"the second element", lists, "a[1].c", false, 0,
       R"({"a":[{"c":1},{"c":7},{"c":3}],"e":[],"s":"text"})"},
      {"an unmatched bracket is a plain name", "{}", "x[", false, 0, R"({"x[":7})"},
      {"a bracket after the first ] is a plain name", "{}", "x]y[0]", false, 0,
       R"({"x]y[0]":7})"},
      {"an indexed last segment", lists, "a[0]", true, -2, ""},
      {"text after the brackets", lists, "a[0]x.c", true, -2, ""},
      {"empty brackets inside without create", "{}", "a[].c", false, -2, ""},
      {"a missing map without create", "{}", "a.b", false, -7, ""},
      {"the last element of an empty list", lists, "e[-1].c", false, -37, ""},
      {"an index that is no number", lists, "a[x].c", false, badNumber, ""},
      // 1: any failure.
      {"an index beyond 32 bits", lists, "a[4294967296].c", false, 1, ""},
      {"an index beyond the list", lists, "a[5].c", false, 1, ""},
      {"an element that is no map", R"({"a":[1]})", "a[0].c", false, 1, ""},
      {"a value in the way", lists, "s.c", true, 1, ""},
      {"a trailing dot", "{}", "a.", true, -2, R"({"a":{}})"},
      {"an empty path", "{}", "", true, -2, ""},
      {"an empty inner segment", "{}", "a..b", true, -2, R"({"a":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value::Map document;
    ASSERT_EQ(document.ParseJson(c.before, false), StatusCode::Success);
    const StatusCode status = Artifacts::SetPathS64(document, c.path, c.create, 7);
    if (c.status == 1) {
      EXPECT_NE(status, StatusCode::Success);
    } else {
      EXPECT_EQ(static_cast<int32_t>(status), c.status);
    }
    const std::string expected = c.after.empty() ? c.before : c.after;
    Value::Map want;
    ASSERT_EQ(want.ParseJson(expected, false), StatusCode::Success);
    EXPECT_EQ(document.ToJson(), want.ToJson());
  }
}

}  // namespace
