#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterRecords.h"
#include "RawQuery.h"
#include "Value.h"
#include "support/ListJson.h"
#include "support/LogCapture.h"

namespace {

using namespace FilterLib;

// "<comparison><+|->field=[v,...]{nested...}" for each entry, separated by spaces.
std::string Describe(const std::vector<FilterEntry>& entries) {
  std::string out;
  for (const FilterEntry& entry : entries) {
    if (!out.empty()) out += ' ';
    out += std::to_string(entry.comparison) + (entry.included ? "+" : "-") + entry.field + "=[";
    for (size_t i = 0; i < entry.values.size(); ++i) out += (i ? "," : "") + entry.values[i];
    out += "]";
    if (!entry.nested.empty()) out += "{" + Describe(entry.nested) + "}";
  }
  return out;
}

std::string Simple(const std::string& entries) {
  return R"({"type":"simple","id":"f","entries":[)" + entries + "]}";
}

TEST(ComparisonNames, MapToTheirOperators) {
  const std::vector<std::pair<std::string, ComparisonOperator>> cases = {
      {"exact", COMPARISON_EXACT_CASED},
      {"exact_cased_any", COMPARISON_EXACT_CASED},
      {"exact_any", COMPARISON_EXACT_CASED},
      {"exact_caseless_any", COMPARISON_EXACT_CASELESS},
      {"hash_caseless", COMPARISON_HASH_CASELESS},
      {"hash_cased", COMPARISON_HASH_CASED},
      {"regex_caseless_any", COMPARISON_REGEX_CASELESS},
      {"wildcard_cased", COMPARISON_WILDCARD_CASED},
      {"ref_exact", COMPARISON_REF_EXACT_CASED},
      {"ref_exact_cased", COMPARISON_REF_EXACT_CASED},
      {"ref_exact_caseless_any", COMPARISON_REF_EXACT_CASELESS},
      {"ge", COMPARISON_GE},
      {"ne", COMPARISON_NE},
      {"nested", COMPARISON_NESTED},
      {"not_descendent_of", COMPARISON_NOT_DESCENDENT_OF},
      {"lt_any", COMPARISON_INVALID},
      {"nested_any", COMPARISON_INVALID},
      {"_any", COMPARISON_INVALID},
      {"exact_any_any", COMPARISON_INVALID},
      {"Exact", COMPARISON_INVALID},
      {"exact ", COMPARISON_INVALID},
      {"exists", COMPARISON_INVALID},
      {"", COMPARISON_INVALID},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(RulqLib::FilterLibCompat::ParseComparison(name), expected) << name;
}

TEST(FilterRecordHelpers, HostNameAndHex) {
  EXPECT_TRUE(IsHostNameField("host.name"));
  for (const char* other : {"Host.name", "host.name.", "host.nam", "host", ""})
    EXPECT_FALSE(IsHostNameField(other)) << other;
  std::string hex;
  AppendHex(hex, std::string("\x00\xab\x7f", 3));
  EXPECT_EQ(hex, "00ab7f");
  std::string prefixed = "x";
  AppendHex(prefixed, "\xff");
  EXPECT_EQ(prefixed, "xff");
}

struct ParseCase {
  const char* name;
  std::string filter;
  StatusCode status;
  std::string entries;  // Describe() of the accepted entries
  std::string line;     // an error line expected, or empty for none
};

// Each case parsed at position 4: its status, its entries when accepted, its error line.
void CheckCases(const std::vector<ParseCase>& cases, void (*before)() = nullptr) {
  for (const ParseCase& c : cases) {
    if (before != nullptr) before();
    LogCapture log({LogError});
    Filter filter;
    EXPECT_EQ(RawQuery::Parse(Json(c.filter), 4, filter), c.status) << c.name;
    if (c.status == StatusCode::Success) {
      EXPECT_EQ(Describe(filter.entries), c.entries) << c.name;
    }
    if (c.line.empty()) {
      EXPECT_EQ(log.Count("Malformed filter list"), 0u) << c.name;
    } else {
      EXPECT_GE(log.Count(c.line), 1u) << c.name;
    }
  }
}

TEST(RawQueryParse, AcceptsAndRefusesFilters) {
  const std::string exactUser = R"({"type":"exact","field":"user.name","operator":"included","value":"root"})";
  const std::vector<ParseCase> cases = {
      {"two ordinary entries", Simple(R"({"field":"agent.type","operator":"included","type":"exact_cased","value":"endpoint"},
          {"field":"process.executable","operator":"excluded","type":"wildcard_caseless","value":["/a/*","/b/*"]})"),
       StatusCode::Success, "1+agent.type=[endpoint] 8-process.executable=[/a/*,/b/*]", ""},
      {"no entries key", R"({"type":"simple"})", StatusCode::Success, "", ""},
      {"type in other case", R"({"type":"Simple","entries":[]})", StatusCode::InvalidState, "", ""},
      {"type with a space", R"({"type":"simple ","entries":[]})", StatusCode::InvalidState, "", ""},
      {"no type", R"({"entries":[]})", StatusCode::NotFound, "",
       "Malformed filter list - error parsing entry type for filter [4]"},
      {"exists ignores its type", Simple(R"({"operator":"exists","type":"regex_cased","field":"a.b"})"),
       StatusCode::Success, "17+a.b=[]", ""},
      {"does_not_exist", Simple(R"({"operator":"does_not_exist","field":"a.b"})"),
       StatusCode::Success, "18+a.b=[]", ""},
      {"exists without field", Simple(R"({"operator":"exists"})"), StatusCode::NotFound, "",
       "Malformed filter list - error parsing entry field for filter [4]"},
      {"exists in capitals is an operator", Simple(R"({"operator":"EXISTS","type":"exact","field":"a","value":"x"})"),
       StatusCode::NotSupported, "", "unsupported entry operator [EXISTS] for filter [4]"},
      {"operator with trailing space", Simple(R"({"operator":"included ","type":"exact","field":"a","value":"x"})"),
       StatusCode::NotSupported, "", "unsupported entry operator [included ] for filter [4]"},
      {"no operator", Simple(R"({"type":"exact","field":"a","value":"x"})"), StatusCode::NotFound, "",
       "error parsing entry operator for filter [4]"},
      {"unknown type drops earlier entries", Simple(exactUser + "," + exactUser + R"(,{"type":"complex","field":"a","operator":"included","value":"x"})"),
       StatusCode::InvalidState, "", ""},
      {"no value", Simple(R"({"type":"exact","field":"user.name","operator":"included"})"),
       StatusCode::InvalidState, "", ""},
      {"scalar texts", Simple(R"({"type":"lt","field":"n","operator":"included","value":5},
          {"type":"ne","field":"d","operator":"included","value":1.5},
          {"type":"exact","field":"b","operator":"included","value":true})"),
       StatusCode::Success, "11+n=[5] 15+d=[1.500000] 1+b=[true]", ""},
      {"null value", Simple(R"({"type":"exact","field":"a","operator":"included","value":null})"),
       StatusCode::InvalidType, "", ""},
      {"array holding a map", Simple(R"({"type":"exact","field":"a","operator":"included","value":["x",{}]})"),
       StatusCode::InvalidType, "", ""},
      {"host name folded", Simple(R"({"type":"exact_cased","field":"host.name","operator":"included","value":"H"},
          {"type":"wildcard_cased","field":"host.name","operator":"included","value":"h*"},
          {"type":"regex_cased","field":"host.name","operator":"included","value":"h.*"},
          {"type":"nested","field":"host.name","entries":[{"type":"exact_cased","field":"x","value":"v"}]})"),
       StatusCode::Success, "2+host.name=[H] 8+host.name=[h*] 5+host.name=[h.*] 16+host.name=[]{1+x=[v]}", ""},
      {"only regex entries", Simple(R"({"type":"regex_cased","field":"a","operator":"included","value":"x"})"),
       StatusCode::InvalidState, "", ""},
      {"regex beside exact", Simple(R"({"type":"regex_cased","field":"a","operator":"included","value":"x"},)" + exactUser),
       StatusCode::Success, "5+a=[x] 1+user.name=[root]", ""},
      {"regex beside nested", Simple(R"({"type":"regex_cased","field":"a","operator":"included","value":"x"},
          {"type":"nested","field":"n","entries":[{"type":"exact","field":"x","value":"v"}]})"),
       StatusCode::Success, "5+a=[x] 16+n=[]{1+x=[v]}", ""},
      {"empty nested", Simple(R"({"type":"nested","field":"n","entries":[]},)" + exactUser),
       StatusCode::Success, "16+n=[] 1+user.name=[root]", ""},
      {"nested without entries", Simple(R"({"type":"nested","field":"n"})"), StatusCode::NotFound, "",
       "error parsing nested entries for filter [4]"},
      {"double nesting", Simple(R"({"type":"nested","field":"n","entries":[{"type":"exact","field":"x","value":"v"},{"type":"nested","field":"y"}]})"),
       StatusCode::InvalidState, "", "double nesting in filter [4] nested entry [1]"},
      {"nested regex", Simple(R"({"type":"nested","field":"n","entries":[{"type":"regex_caseless","field":"x","value":"v"}]})"),
       StatusCode::InvalidInput, "", "no regex filters within nested fields"},
      {"nested descendant", Simple(R"({"type":"nested","field":"n","entries":[{"type":"descendent_of","field":"x","value":"v"}]})"),
       StatusCode::UnexpectedFailure, "", ""},
      {"nested element not a map", Simple(R"({"type":"nested","field":"n","entries":["x"]})"),
       StatusCode::InvalidType, "", "error parsing nested entry for filter [4] nested entry [0]"},
      {"nested without field", Simple(R"({"type":"nested","field":"n","entries":[{"type":"exact","value":"v"}]})"),
       StatusCode::NotFound, "", "error parsing field for filter [4] nested entry [0]"},
      {"nested without value", Simple(R"({"type":"nested","field":"n","entries":[{"type":"exact","field":"x"}]})"),
       StatusCode::InvalidState, "", "invalid values in filter [4] nested entry [0]"},
      {"descendant with the hook unset", Simple(R"({"type":"descendent_of","field":"x","value":{"entries":[]}})"),
       StatusCode::UnexpectedFailure, "", ""},
      {"descendant without field, hook unset", Simple(R"({"type":"descendent_of","value":{"entries":[]}})"),
       StatusCode::NotFound, "", "error parsing entry field for filter [4]"},
      {"entry not a map", Simple(R"("x")"), StatusCode::InvalidType, "", ""},
  };
  ASSERT_EQ(RawQuery::DescendantListHook(), nullptr);
  CheckCases(cases);
}

TEST(RawQueryParse, NamesFilters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"simple","id":"trusted"})", "trusted"},
      {R"({"type":"simple","id":42})", "42"},
      {R"({"type":"simple"})", "entry_3"},
      {R"({"type":"simple","id":{}})", "entry_3"},
  };
  for (const auto& [text, name] : cases) {
    Filter filter;
    ASSERT_EQ(RawQuery::Parse(Json(text), 3, filter), StatusCode::Success) << text;
    EXPECT_EQ(filter.name, name);
  }
}

TEST(RawQueryParseValues, HashEntries) {
  // "AQIDBA==" is 01 02 03 04; "q80=" is ab cd; "////" is ff ff ff.
  std::vector<std::string> values;
  ASSERT_EQ(RawQuery::ParseValues(
                Json(R"({"salt":"AQIDBA==","start":-2,"length":7,"value":["q80=","abc","////"]})"),
                values, COMPARISON_HASH_CASED),
            StatusCode::Success);
  ASSERT_EQ(values.size(), 5u);
  std::string salt("\x01\x02\x03\x04", 4);
  salt.resize(16, '\0');
  for (size_t i = 0; i < 16; ++i) salt[i] = static_cast<char>(salt[i] ^ HashSaltMask()[i]);
  EXPECT_EQ(values[0], salt);
  EXPECT_EQ(values[1], "-2");
  EXPECT_EQ(values[2], "7");
  EXPECT_EQ(values[3], "abcd");
  EXPECT_EQ(values[4], "ffffff");

  ASSERT_EQ(RawQuery::ParseValues(Json(R"({"value":"abc"})"), values, COMPARISON_HASH_CASELESS),
            StatusCode::Success);
  EXPECT_EQ(values, (std::vector<std::string>{std::string(16, '\0'), "0", "0"}));

  // A salt longer than the mask keeps its tail.
  ASSERT_EQ(RawQuery::ParseValues(Json(R"({"salt":"AAAAAAAAAAAAAAAAAAAAAAAA","value":[]})"),
                                  values, COMPARISON_HASH_CASELESS),
            StatusCode::Success);
  EXPECT_EQ(values[0].size(), 18u);

  EXPECT_EQ(RawQuery::ParseValues(Json(R"({"salt":"AQIDBA=="})"), values, COMPARISON_HASH_CASED),
            StatusCode::InvalidState);
}

// A hook that loads each descendant value by parsing its filters, as the process cache does.
std::vector<std::string> hookCalls;
StatusCode ParsingHook(const Value::Map& document, std::string& key) {
  size_t count = 0;
  if (StatusCode status = document.GetVectorSize("entries", count); status != StatusCode::Success)
    return status;
  for (size_t i = 0; i < count; ++i) {
    Value::Map element;
    if (StatusCode status = document.GetMapFromArray("entries", i, element);
        status != StatusCode::Success)
      return status;
    Filter filter;
    if (StatusCode status = RawQuery::Parse(element, i, filter); status != StatusCode::Success)
      return status;
  }
  key = "list" + std::to_string(hookCalls.size());
  hookCalls.push_back(key);
  return StatusCode::Success;
}

class DescendantHook : public ::testing::Test {
 protected:
  void SetUp() override {
    hookCalls.clear();
    RawQuery::SetDescendantListHook(ParsingHook);
  }
  void TearDown() override { RawQuery::SetDescendantListHook(nullptr); }
};

// A descendant value whose only filter is a descendant entry, depth levels deep.
std::string DescendantChain(int depth) {
  std::string value = R"({"entries":[{"type":"simple","entries":[{"operator":"exists","field":"p"}]}]})";
  for (int i = 0; i < depth; ++i)
    value = R"({"entries":[{"type":"simple","entries":[{"type":"descendent_of","value":)" + value +
            "}]}]}";
  return value;
}

// A descendant entry whose value holds descendant entries, depth hook calls deep.
std::string DescendantEntry(int depth) {
  return R"({"type":"descendent_of","value":)" + DescendantChain(depth - 1) + "}";
}

TEST_F(DescendantHook, ResolvesValuesThroughTheHook) {
  const std::vector<ParseCase> cases = {
      {"one map", Simple(R"({"type":"descendent_of","value":{"entries":[]}})"), StatusCode::Success,
       "19+=[list0]", ""},
      {"array of two maps", Simple(R"({"type":"not_descendent_of","field":"ignored","operator":"x","value":[{"entries":[]},{"entries":[]}]})"),
       StatusCode::Success, "20+=[list0,list1]", ""},
      {"array holding a text", Simple(R"({"type":"descendent_of","value":[{"entries":[]},"x"]})"),
       StatusCode::InvalidType, "", ""},
      {"value refused by the hook", Simple(R"({"type":"descendent_of","value":{"entries":{}}})"),
       StatusCode::InvalidType, "", ""},
      {"no value", Simple(R"({"type":"descendent_of","field":"x"})"), StatusCode::InvalidState, "", ""},
      {"text value with field", Simple(R"({"type":"descendent_of","field":"x","operator":"included","value":"x"})"),
       StatusCode::UnexpectedFailure, "", ""},
      {"text value without field", Simple(R"({"type":"descendent_of","value":"x"})"),
       StatusCode::NotFound, "", "error parsing entry field for filter [4]"},
      {"eight levels", Simple(DescendantEntry(8)),
       StatusCode::Success, "19+=[list7]", ""},
      {"nine levels", Simple(DescendantEntry(9)),
       StatusCode::TooBig, "", "descendant lists nested deeper than 8"},
  };
  CheckCases(cases, [] { hookCalls.clear(); });
}

}  // namespace
