#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterListLoad.h"
#include "Value.h"
#include "support/ListJson.h"
#include "support/LogCapture.h"

namespace {

using namespace FilterLib;
using RulqLib::FilterLibCompat::CompiledExceptionList;

const std::string kUserRoot =
    R"({"field":"user.name","type":"exact","operator":"included","value":"root"})";
const std::string kPidTwo = R"({"field":"process.pid","type":"gt","operator":"included","value":2})";

std::string FilterOf(const std::string& id, const std::string& entries) {
  return R"({"type":"simple",)" + (id.empty() ? "" : R"("id":")" + id + R"(",)") +
         R"("entries":[)" + entries + "]}";
}

std::vector<std::string> NamesOf(const CompiledExceptionList& set) {
  std::vector<std::string> names;
  for (const auto& named : set.body->namedPrograms) names.push_back(named.name);
  return names;
}

std::vector<uint64_t> HitsOf(const CompiledExceptionList& set) {
  std::vector<uint64_t> hits;
  for (const auto& named : set.body->namedPrograms) hits.push_back(named.value);
  return hits;
}

struct LoadCase {
  const char* name;
  std::string document;
  StatusCode status;
  bool compiled;                   // a compiled set is left
  std::vector<std::string> names;  // its filters
  std::vector<std::string> lines;  // among the lines logged
};

TEST(FilterListLoad, CountsCompilesAndRefuses) {
  const std::vector<LoadCase> cases = {
      {"empty entries", R"({"entries":[]})", StatusCode::Success, true, {}, {"Loaded 0 of 0 entries"}},
      {"no entries", R"({})", StatusCode::NotFound, false, {},
       {"Malformed filter list - failed to get filter entry count",
        "Failed to compile filter list to rulq [-7::", "Loaded 0 of 0 entries"}},
      {"entries a map", R"({"entries":{}})", StatusCode::InvalidType, false, {},
       {"Failed to compile filter list to rulq [-9::"}},
      {"one filter refused",
       R"({"entries":[)" + FilterOf("a", kUserRoot) + R"(,{"type":"complex"},)" +
           FilterOf("c", kPidTwo) + "]}",
       StatusCode::Success, true, {"a", "c"}, {"Loaded 2 of 3 entries"}},
      {"filter without entries empties the list",
       R"({"entries":[)" + FilterOf("a", kUserRoot) + "," + FilterOf("b", "") + "]}",
       StatusCode::Success, false, {},
       {"Failed to compile filter [b]", "Failed to compile Rulq exception list with [-37::",
        "Loaded 2 of 2 entries"}},
      {"element not a map keeps its position",
       R"({"entries":["x",)" + FilterOf("", kUserRoot) + "]}", StatusCode::Success, true,
       {"entry_1"}, {"Malformed filter list", "Loaded 1 of 2 entries"}},
      {"lt with two values",
       R"({"entries":[)" +
           FilterOf("a", R"({"field":"n","type":"lt","operator":"included","value":[1,2]})") + "]}",
       StatusCode::Success, false, {}, {"Failed to compile Rulq exception list with [-37::"}},
      {"unreadable number names its filter",
       R"({"entries":[)" +
           FilterOf("big", R"({"field":"n","type":"ge","operator":"included","value":"12x"})") + "]}",
       StatusCode::Success, false, {},
       {"unreadable number [12x]", "Failed to compile filter [big] [-3::"}},
      {"hash start and length beyond 32 bits",
       R"({"entries":[)" +
           FilterOf("h", R"({"field":"t","type":"hash_cased","operator":"included","start":2147483000,"length":1000,"value":"AAAA"})") +
           "]}",
       StatusCode::Success, false, {}, {"Failed to compile filter [h] [-3::"}},
      {"empty nested group",
       R"({"entries":[)" + FilterOf("n", R"({"type":"nested","field":"a","entries":[]})") + "]}",
       StatusCode::Success, false, {}, {"Failed to compile filter [n] [-37::"}},
  };
  for (const LoadCase& c : cases) {
    LogCapture log({LogError, LogInfo});
    std::shared_ptr<CompiledExceptionList> set;
    EXPECT_EQ(LoadCompiledSet(Json(c.document), set), c.status) << c.name;
    ASSERT_EQ(set != nullptr, c.compiled) << c.name;
    if (set) {
      EXPECT_EQ(NamesOf(*set), c.names) << c.name;
    }
    for (const std::string& line : c.lines) EXPECT_GE(log.Count(line), 1u) << c.name << ": " << line;
  }
}

TEST(FilterListLoad, HitCountersCountEveryMatchingFilter) {
  const std::string document = R"({"entries":[)" + FilterOf("root", kUserRoot) + "," +
                               FilterOf("pid", kPidTwo) + "," +
                               FilterOf("other", R"({"operator":"exists","field":"other"})") + "]}";
  std::shared_ptr<CompiledExceptionList> set;
  ASSERT_EQ(LoadCompiledSet(Json(document), set), StatusCode::Success);
  ASSERT_TRUE(set);
  const CompiledSet matcher(set);
  const Value::Map event = Json(R"({"user":{"name":"root"},"process":{"pid":5}})");
  EXPECT_TRUE(matcher.Matches(event));
  EXPECT_TRUE(matcher.Matches(event));
  EXPECT_EQ(HitsOf(*set), (std::vector<uint64_t>{2, 2, 0}));
  EXPECT_FALSE(matcher.Matches(Json(R"({"user":{"name":"bin"}})")));
  EXPECT_EQ(HitsOf(*set), (std::vector<uint64_t>{2, 2, 0}));

  // A program that fails to run ends the call without a match; earlier hits stay counted.
  // The filters after it do not run.
  auto& programs = set->body->namedPrograms;
  programs.insert(programs.begin() + 1,
                  {RulqLib::VM::Expression(&set->body->tracker), "broken", 0});
  EXPECT_FALSE(matcher.Matches(event));
  EXPECT_EQ(HitsOf(*set), (std::vector<uint64_t>{3, 0, 2, 0}));

  // A reload starts from fresh counters.
  std::shared_ptr<CompiledExceptionList> again;
  ASSERT_EQ(LoadCompiledSet(Json(document), again), StatusCode::Success);
  EXPECT_EQ(HitsOf(*again), (std::vector<uint64_t>{0, 0, 0}));
}

TEST(FilterListLoad, ThroughTheFilterList) {
  InstallFilterListLoader();
  FilterList list;
  EXPECT_FALSE(list.Matches(Json(R"({"user":{"name":"root"}})")));
  ASSERT_EQ(list.Load(Json(R"({"entries":[)" + FilterOf("root", kUserRoot) + "]}")),
            StatusCode::Success);
  EXPECT_TRUE(list.Matches(Json(R"({"user":{"name":"root"}})")));
  // A list whose filters do not compile holds nothing afterwards.
  ASSERT_EQ(list.Load(Json(R"({"entries":[)" + FilterOf("b", "") + "]}")), StatusCode::Success);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_FALSE(list.Matches(Json(R"({"user":{"name":"root"}})")));
  ASSERT_EQ(list.Load(Json(R"({"entries":[]})")), StatusCode::Success);
  EXPECT_FALSE(list.Matches(Json(R"({"user":{"name":"root"}})")));
  // A document whose "entries" cannot be read leaves nothing of the earlier list either.
  for (const char* unreadable : {R"({})", R"({"entries":"root"})"}) {
    ASSERT_EQ(list.Load(Json(R"({"entries":[)" + FilterOf("root", kUserRoot) + "]}")),
              StatusCode::Success);
    EXPECT_NE(list.Load(Json(unreadable)), StatusCode::Success) << unreadable;
    EXPECT_TRUE(list.IsEmpty()) << unreadable;
    EXPECT_FALSE(list.Matches(Json(R"({"user":{"name":"root"}})"))) << unreadable;
  }
  FilterList::SetLoader(nullptr);
}

}  // namespace
