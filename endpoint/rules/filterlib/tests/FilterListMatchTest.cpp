#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterListLoad.h"
#include "Value.h"
#include "support/ListJson.h"

namespace {

using namespace FilterLib;

// A list of one filter holding the given entries.
std::string ListOf(const std::string& entries) {
  return R"({"entries":[{"type":"simple","id":"f","entries":[)" + entries + "]}]}";
}


class FilterListMatch : public ::testing::Test {
 protected:
  void SetUp() override { InstallFilterListLoader(); }
  void TearDown() override { FilterList::SetLoader(nullptr); }
};

struct MatchCase {
  std::string list;
  std::string document;
  bool matches;
};

TEST_F(FilterListMatch, EntriesAgainstDocuments) {
  const std::string exactY = Entry("a.b", "exact", R"("y")");
  const std::string excludedY = Entry("a.b", "exact", R"("y")", "excluded");
  const std::string nested = R"({"type":"nested","field":"a","entries":[)" +
                             Entry("b", "exact", R"("1")") + "," + Entry("c", "exact", R"("2")") +
                             "]}";
  const std::vector<MatchCase> cases = {
      {ListOf(exactY), R"({"a":[{"b":"x"},{"b":"y"}]})", true},
      {ListOf(exactY), R"({"a":{"b":["x","y"]}})", true},
      {ListOf(exactY), R"({"a":{"c":"y"}})", false},
      {ListOf(exactY), R"({"a":{"b":"Y"}})", false},
      {ListOf(Entry("a.b", "exact_caseless", R"(["q","y"])")), R"({"a":{"b":"Y"}})", true},
      {ListOf(Entry("host.name", "exact", R"("Box")")), R"({"host":{"name":"BOX"}})", true},
      {ListOf(excludedY), R"({"a":{"b":["x","y"]}})", true},
      {ListOf(excludedY), R"({"a":{"b":"y"}})", false},
      {ListOf(excludedY), R"({"a":{}})", false},
      {ListOf(R"({"operator":"exists","field":"a.b"})"), R"({"a":{"b":0}})", true},
      {ListOf(R"({"operator":"exists","field":"a.b"})"), R"({"a":1})", false},
      {ListOf(R"({"operator":"does_not_exist","field":"a.b"})"), R"({"a":{"b":0}})", false},
      {ListOf(R"({"operator":"does_not_exist","field":"a.b"})"), R"({"a":1})", true},
      {ListOf(Entry("n", "lt", "10")), R"({"n":9})", true},
      {ListOf(Entry("n", "lt", "10")), R"({"n":10})", false},
      {ListOf(Entry("n", "le", "10")), R"({"n":"10"})", true},
      {ListOf(Entry("n", "gt", "10")), R"({"n":[3,11]})", true},
      {ListOf(Entry("n", "ge", "10")), R"({"n":-20})", false},
      {ListOf(Entry("s", "ne", R"("x")")), R"({"s":"y"})", true},
      {ListOf(Entry("s", "ne", R"("x")")), R"({"s":"x"})", false},
      {ListOf(Entry("p", "wildcard_cased", R"("/usr/*")")), R"({"p":"/usr/bin/sh"})", true},
      {ListOf(Entry("p", "wildcard_cased", R"("/usr/*")")), R"({"p":"/USR/bin/sh"})", false},
      {ListOf(Entry("p", "wildcard_caseless", R"("/usr/*")")), R"({"p":"/USR/bin/sh"})", true},
      {ListOf(Entry("p", "regex_cased", R"("^/(usr|opt)/")") + "," + Entry("q", "exact", R"("1")")),
       R"({"p":"/opt/x","q":"1"})", true},
      {ListOf(Entry("p", "regex_caseless", R"("^/OPT/")") + "," + Entry("q", "exact", R"("1")")),
       R"({"p":"/opt/x","q":"2"})", false},
      {ListOf(Entry("a.b", "ref_exact", R"("a.c")")), R"({"a":{"b":"X","c":["x","X"]}})", true},
      {ListOf(Entry("a.b", "ref_exact", R"("a.c")")), R"({"a":{"b":"X","c":"x"}})", false},
      {ListOf(Entry("a.b", "ref_exact_caseless", R"("a.c")")), R"({"a":{"b":"X","c":"x"}})", true},
      {ListOf(nested), R"({"a":[{"b":"1","c":"3"},{"b":"0","c":"2"}]})", false},
      {ListOf(nested), R"({"a":[{"b":"1","c":"3"},{"b":"1","c":"2"}]})", true},
      {ListOf(exactY + "," + Entry("n", "gt", "1")), R"({"a":{"b":"y"},"n":2})", true},
      {ListOf(exactY + "," + Entry("n", "gt", "1")), R"({"a":{"b":"y"},"n":1})", false},
      {ListOf(R"({"type":"not_descendent_of","value":{"entries":[]}})"), R"({"process":{"pid":1}})", false},
  };
  for (const MatchCase& c : cases) {
    FilterList list;
    ASSERT_EQ(list.Load(Json(c.list)), StatusCode::Success) << c.list;
    ASSERT_FALSE(list.IsEmpty()) << c.list;
    EXPECT_EQ(list.Matches(Json(c.document)), c.matches) << c.list << " on " << c.document;
  }
}

TEST_F(FilterListMatch, HashSlices) {
  // Base64 SHA-256 of the 16 zero salt bytes (the default mask over no salt) and the slice.
  struct Slice {
    int start;
    int length;
    const char* slice;
    const char* digest;
  };
  for (const Slice& s : std::vector<Slice>{
           {0, 0, "abcdefgh", "T8lGJIvaWc5TAdNJ9HrjwsKvDBFAaec3BFkIY9ScX70="},
           {-4, 0, "efgh", "/26dfX/ctIMVK/zuuv4ppo8hVcokp+RkjsZHTanN6rc="},
           {-4, 2, "ef", "zNAwea8sPkqNnwUXmjBhgstpXSgETfLE0TJxPs3mw0w="},
           {-4, 10, "efgh", "/26dfX/ctIMVK/zuuv4ppo8hVcokp+RkjsZHTanN6rc="},
           {2, 3, "cde", "6/r19zUX5V+LFtf9EMoR5YQygdaal8wGbIPABs1/5WI="},
       }) {
    const std::string list =
        ListOf(R"({"field":"t","type":"hash_cased","operator":"included","start":)" +
               std::to_string(s.start) + R"(,"length":)" + std::to_string(s.length) +
               R"(,"value":[")" + s.digest + R"("]})");
    FilterList cased;
    ASSERT_EQ(cased.Load(Json(list)), StatusCode::Success);
    EXPECT_TRUE(cased.Matches(Json(R"({"t":"abcdefgh"})"))) << s.slice;
    EXPECT_FALSE(cased.Matches(Json(R"({"t":"ABCDEFGH"})"))) << s.slice;
    std::string caseless = list;
    caseless.replace(caseless.find("hash_cased"), 10, "hash_caseless");
    FilterList folded;
    ASSERT_EQ(folded.Load(Json(caseless)), StatusCode::Success);
    EXPECT_TRUE(folded.Matches(Json(R"({"t":"ABCDEFGH"})"))) << s.slice;
  }
}

}  // namespace
