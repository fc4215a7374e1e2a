#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Query.h"
#include "CaseFold.h"
#include "DescendantOfNames.h"
#include "EventSchema.h"
#include "IpUtils.h"
#include "Parser.h"
#include "VM_Executor.h"
#include "support/DebugLog.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;
using VM::Opcode;

using RulqTest::Schema;

EventRecord ProcessNamed(const std::string& name) {
  DataElementList process;
  process.AddUnsigned("pid", 42);
  process.AddString("name", name);
  process.AddString("entity_id", "E42");
  DataElementList root;
  root.AddList("process", process);
  EventRecord event;
  event.kindMask = Schema().eventTypes.at("process").mask;
  event.root = DataElement::FromList(std::move(root));
  return event;
}

EventRecord Unnamed() {
  DataElementList root;
  DataElementList process;
  root.AddList("process", process);
  EventRecord event;
  event.kindMask = Schema().eventTypes.at("process").mask;
  event.root = DataElement::FromList(std::move(root));
  return event;
}

struct Compiled {
  std::string failure;
  std::shared_ptr<Ast::EventFilter> filter;
  Ast::ExpressionPtr top;
  VM::Expression program;
};

void Compile(const std::string& condition, Compiled& out) {
  std::shared_ptr<Ast::Query> query;
  if (Parser::ParseQuery(("process where " + condition).c_str(), query) != StatusCode::Success) {
    out.failure = "parse";
    return;
  }
  if (StatusCode status = query->Analyze(Schema()); status != StatusCode::Success) {
    out.failure = "analyze " + std::to_string(status);
    return;
  }
  out.filter = std::static_pointer_cast<Ast::EventFilter>(query);
  uint64_t emitted = 0;
  // Below the top-level coalescing, so a null result shows.
  out.top = out.filter->condition;
  if (auto* coalesced = dynamic_cast<Ast::CoalesceBool*>(out.top.get())) out.top = coalesced->child;
  if (StatusCode status = out.top->Compile(out.program, emitted, false);
      status != StatusCode::Success)
    out.failure = "compile " + std::to_string(status);
}

std::string Value(const std::string& condition, const EventRecord& event) {
  Compiled compiled;
  Compile(condition, compiled);
  if (!compiled.failure.empty()) return compiled.failure;
  VM::StackValue value;
  if (StatusCode status = compiled.program.Evaluate(&event, value); status != StatusCode::Success)
    return "run " + std::to_string(status);
  return !value.present ? "null" : value.AsBool() ? "true" : "false";
}

std::string Listing(const std::string& condition) {
  Compiled compiled;
  Compile(condition, compiled);
  return compiled.failure.empty() ? VM::Disassemble(compiled.program) : compiled.failure;
}

struct Case {
  const char* condition;
  const char* name;  // the tested process name; null for a process without one
  const char* value;
};

void ExpectValues(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const EventRecord event = c.name ? ProcessNamed(c.name) : Unnamed();
    EXPECT_EQ(Value(c.condition, event), c.value)
        << c.condition << " on " << (c.name ? c.name : "(none)");
  }
}

TEST(PatternMatchTest, FromRuleText) {
  ExpectValues({
      {"process.name like \"*\"", "", "true"},
      {"process.name like (\"***\", \"a(\")", "x", "true"},
      {"process.name like \"\"", nullptr, "null"},
      {"process.name like \"cmd.exe\"", "cmd.exe", "true"},
      {"process.name like \"cmd.exe\"", "cmdxexe", "false"},
      {"process.name like (\"a\", \"b*\")", "bcd", "true"},
      {"process.name like (\"a\", \"b*\")", "a", "true"},
      {"process.name like (\"a\", \"b*\")", "ab", "false"},
      {"process.name like~ \"CMD*\"", "Cmd.EXE", "true"},
      {"process.name like~ \"cmd.exe\"", "CMD.EXE", "true"},
      {"process.name like~ \"ÄRGER\"", "ärger", "true"},
      {"process.name like \"a{2}*\"", "aaz", "false"},
      {"process.name like \"a{2}*\"", "a{2}z", "true"},
      {"process.name like \"a{2}\"", "a{2}", "true"},
      {"process.name like \"ab?\"", "abc", "true"},
      {"process.name like \"ab?\"", "abc\nmore", "false"},
      {"process.name like \"a*\"", "a\nb", "true"},
      {"process.name regex \"a.*\"", "abc", "true"},
      {"process.name regex \"a\"", "a\nb", "false"},
      {"process.name regex \"a\"", "a\n", "false"},
      {"process.name regex \"a|b\"", "abc", "false"},
      {"process.name regex~ \"A[bc]+\"", "abcb", "true"},
      {"process.name : \"cmd*\"", "cmd.exe", "true"},
      {"process.name like \"*x*\"", "\xff\xfex", "true"},
      {"process.name regex \"a.c\"", "a\xff" "c", "true"},
      {"process.name like~ \"*é*\"", "\xc3\x89\xff", "true"},
      {"process.name like \"a*\"", nullptr, "null"},
      {"process.name regex \"a\"", nullptr, "null"},
  });
}

TEST(PatternMatchTest, ListingsAndRefusals) {
  // A like~ pattern without letters stays case-sensitive and needs no folding of the text.
  EXPECT_EQ(Listing("process.name like~ \"1*2\""),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
            "3 RegexMatch 0\n");
  // An exact pattern is a set test: one equality.
  EXPECT_EQ(Listing("process.name like (\"cmd.exe\", \"cmd.exe\")"),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
            "3 PushString 2 \"cmd.exe\"\n4 EqualString 0\n");
  EXPECT_EQ(Listing("process.name like (\"*\", \"a(\")"),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
            "3 TrueIfPresent 0\n");
  EXPECT_EQ(Listing("process.name regex \"a(\""), "compile -250");
  EXPECT_EQ(Listing("process.name like (\"a*\", \"b\", 1)"), "analyze -242");
}

// The joined text "a(|)" would compile; each pattern is refused alone first.
TEST(PatternMatchTest, FirstBadPatternFails) {
  auto where = SourceInfo{};
  auto match = std::make_shared<Ast::PCRERegexMatch>(
      where, std::make_shared<Ast::String>(where, "x"),
      Ast::ExpressionList{std::make_shared<Ast::String>(where, "a("),
                          std::make_shared<Ast::String>(where, ")")});
  VM::Expression program;
  uint64_t emitted = 0;
  EXPECT_EQ(match->Compile(program, emitted, false), StatusCode::ErrorWithRulqRegex);
  EXPECT_TRUE(program.regexes.empty());
}

// Without bounds the engine would backtrack for ages; the bounded match gives up as no match.
TEST(PatternMatchTest, HostileSubjectEndsAsNoMatch) {
  const std::string pattern = "process.name regex \"(a|aa)+(a|aa)+(a|aa)+b\"";
  EXPECT_EQ(Value(pattern, ProcessNamed(std::string(4000, 'a'))), "false");
  // The required "b" is there, so only backtracking can tell.
  EXPECT_EQ(Value(pattern, ProcessNamed(std::string(64, 'a') + "cb")), "false");
  EXPECT_EQ(Value(pattern, ProcessNamed("aaab")), "true");
  EXPECT_EQ(Value("process.name like \"*a*\"", ProcessNamed(std::string(1 << 20, 'b') + "a")),
            "true");
}

TEST(SetMembershipTest, ValuesAndListings) {
  ExpectValues({
      {"process.name in (\"a\", \"b\")", "b", "true"},
      {"process.name in (\"a\", \"b\", \"c\")", "c", "true"},
      {"process.name in (\"a\", \"b\", \"c\")", "d", "false"},
      {"process.name in (\"a\", null, \"c\")", "d", "false"},
      {"process.name in (\"a\", null)", "d", "null"},
      {"process.name in (\"a\", null, \"c\", \"e\")", "e", "true"},
      {"process.name in~ (\"A\", \"B\", \"ÄRGER\")", "ärGer", "true"},
      {"process.name in~ (\"A\", process.name)", "x", "true"},
      {"process.name in~ (\"A\", \"B\")", "b", "true"},
      {"process.name in~ (\"A\", \"B\")", "c", "false"},
      {"process.name in~ (\"A\", \"B\")", nullptr, "null"},
      {"process.pid in (-1, 5, 42)", "", "true"},
      {"process.pid in (1.5, 42, 7)", "", "true"},
  });
  EXPECT_EQ(Listing("process.pid in (1, 2)"),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldUnsigned 0 \"pid\"\n"
            "3 PushUnsigned 0 =1\n4 EqualUnsigned 0\n5 JumpIfTrue 6\n6 PushEvent 0\n"
            "7 GetField 1 \"process\"\n8 GetFieldUnsigned 0 \"pid\"\n9 PushUnsigned 1 =2\n"
            "10 EqualUnsigned 0\n11 Or 0\n");
}

// Compiling leaves the tree as it was, so a second compile gives the same code.
TEST(SetMembershipTest, CompilingTwiceGivesTheSameListing) {
  for (const char* condition : {"process.name in~ (\"A\", process.name, \"c\")",
                                "process.name like~ (\"A*\", \"b\")",
                                "cidrmatch(process.name, \"10.0.0.0/8\", \"fe80::/10\")"}) {
    Compiled compiled;
    Compile(condition, compiled);
    ASSERT_EQ(compiled.failure, "") << condition;
    const std::string tree = Ast::PrintTree(*compiled.filter->condition);
    VM::Expression again;
    uint64_t emitted = 0;
    ASSERT_EQ(compiled.top->Compile(again, emitted, false), StatusCode::Success);
    EXPECT_EQ(VM::Disassemble(again), VM::Disassemble(compiled.program)) << condition;
    EXPECT_EQ(Ast::PrintTree(*compiled.filter->condition), tree) << condition;
  }
}

TEST(CidrTest, ParseNetworks) {
  struct Row {
    const char* text;
    StatusCode status;
    int family;
    const char* address;  // the stored network as an address text
    int prefix;
  };
  for (const Row& row : std::vector<Row>{
           {"10.1.2.3/8", StatusCode::Success, 0, "10.0.0.0", 8},
           {"10.0.0.1", StatusCode::Success, 0, "10.0.0.1", 32},
           {"1.2.3.4/24x", StatusCode::Success, 0, "1.2.3.0", 24},
           {"0.0.0.0/0", StatusCode::Success, 0, "0.0.0.0", 0},
           {"fe80::1/10", StatusCode::Success, 1, "fe80::", 10},
           {"::1", StatusCode::Success, 1, "::1", 128},
           {"10.0.0.0/33", StatusCode::InvalidInput, 0, nullptr, 0},
           {"1.2.3.4/-1", StatusCode::InvalidInput, 0, nullptr, 0},
           {"fe80::/129", StatusCode::InvalidInput, 1, nullptr, 0},
       }) {
    int family = -1;
    CidrNetwork network;
    EXPECT_EQ(IpUtils::ParseCidr(row.text, family, network), row.status) << row.text;
    if (row.status != StatusCode::Success) continue;
    EXPECT_EQ(family, row.family) << row.text;
    CidrNetwork expected;
    ASSERT_EQ(IpUtils::ParseCidr(std::string(row.address) + "/" + std::to_string(row.prefix),
                                 family, expected),
              StatusCode::Success);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(network.address), 16),
              std::string(reinterpret_cast<char*>(expected.address), 16))
        << row.text;
    int ones = 0;
    for (int i = 0; i < (family == 0 ? 4 : 16); ++i) ones += __builtin_popcount(network.mask[i]);
    EXPECT_EQ(ones, row.prefix) << row.text;
  }
  int family = 0;
  CidrNetwork network;
  for (const char* bad : {"010.0.0.1", "1.2.3.4/", "", "::ffff:10.0.0.0/104", "x"})
    EXPECT_NE(IpUtils::ParseCidr(bad, family, network), StatusCode::Success) << bad;
}

TEST(CidrTest, FromRuleText) {
  ExpectValues({
      {"cidrmatch(process.name, \"10.1.2.3/8\")", "10.200.0.1", "true"},
      {"cidrmatch(process.name, \"10.0.0.1\")", "10.0.0.2", "false"},
      {"cidrmatch(process.name, \"0.0.0.0/0\")", "192.168.1.1", "true"},
      {"cidrmatch(process.name, \"0.0.0.0/0\")", "::1", "false"},
      {"cidrmatch(process.name, \"192.168.0.0/16\", \"fe80::/10\")", "fe80::abcd", "true"},
      {"cidrmatch(process.name, \"192.168.0.0/16\", \"fe80::/10\")", "fec0::1", "false"},
      {"cidrmatch(process.name, \"10.0.0.0/8\")", "no address", "false"},
      {"cidrmatch(process.name, \"10.0.0.0/8\")", nullptr, "null"},
      {"cidrmatch(process.name, \"10.0.0.0/33\")", "10.0.0.1", "compile -254"},
      {"cidrmatch(process.name, \"fe80::/129\")", "10.0.0.1", "compile -254"},
      {"cidrmatch(process.name, process.name)", "10.0.0.1", "analyze -242"},
      {"cidrmatch(process.name, null)", "10.0.0.1", "analyze -242"},
  });
  EXPECT_EQ(Listing("cidrmatch(process.name, \"192.168.0.0/16\", \"10.0.0.0/8\")"),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
            "3 CidrMatchV4 0\n");
  EXPECT_EQ(Listing("cidrmatch(process.name, \"10.0.0.0/8\", \"fe80::/10\")"),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
            "3 CidrMatchV4 0\n4 JumpIfTrue 5\n5 PushEvent 0\n6 GetField 1 \"process\"\n"
            "7 GetFieldString 0 \"name\"\n8 CidrMatchV6 1\n9 Or 0\n");
  Compiled nested;
  Compile("cidrmatch(string(cidrmatch(process.name, \"1.0.0.0/8\")), \"2.0.0.0/8\")", nested);
  ASSERT_EQ(nested.failure, "");
  EXPECT_EQ(nested.program.networkLists.size(), 2u);

  RulqTest::DebugLog log;
  EXPECT_EQ(Listing("cidrmatch(process.name, \"010.0.0.1\")"), "compile -254");
  std::string all;
  for (const std::string& line : log.Lines()) all += line;
  EXPECT_NE(all.find("Unable to compile IPv4/IPv6 CIDR"), std::string::npos) << all;
}

// The folding instruction's bytes, checked against the tables and the instruction itself.
TEST(FoldingTest, ByteCases) {
  struct Row {
    std::string in;
    std::string out;
  };
  for (const Row& row : std::vector<Row>{
           {"\xc3\x80\x42", "\xc3\xa0\x62"},
           {"\xe2\x84\xaa", "k"},
           {"a\xff" "B", "a\xff" "b"},
           {"\xc2\xb5", "\xce\xbc"},
           {"\xe1\xba\x9e", "\xc3\x9f"},
           {"\xe1\x8f\xb8", "\xe1\x8f\xb0"},
           {"\xf0\x9e\xa4\x80", "\xf0\x9e\xa4\xa2"},
           {"\xc4\xb0", "\xc4\xb0"},
           {"\xed\xa0\x80", "\xed\xa0\x80"},
           {"\xc3", "\xc3"},
       })
    EXPECT_EQ(Folding::Fold(row.in), row.out);
  ExpectValues({
      {"indexof~(process.name, \"b\") == 3", "x\xc3\x80" "b", "true"},
      {"indexof~(process.name, \"k\") == 2", "ab\xe2\x84\xaa", "true"},
      {"indexof~(process.name, \"b\", 1) == 3", "x\xc3\x80" "B", "true"},
      {"indexof~(process.name, \"b\", 9) == null", "x", "true"},
  });
}

TEST(FoldingTest, TablesAgreeWithTheCharacterDatabase) {
  std::ifstream source("/usr/share/unicode/CaseFolding.txt");
  if (!source) GTEST_SKIP() << "CaseFolding.txt of unicode-data is not installed";
  std::vector<uint32_t> expected(0x110000);
  for (uint32_t c = 0; c < expected.size(); ++c) expected[c] = c;
  std::string line;
  size_t mappings = 0;
  while (std::getline(source, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string code, status, mapping;
    std::getline(fields, code, ';');
    std::getline(fields, status, ';');
    std::getline(fields, mapping, ';');
    if (status != " C" && status != " S") continue;
    expected[std::stoul(code, nullptr, 16)] = std::stoul(mapping, nullptr, 16);
    ++mappings;
  }
  EXPECT_GT(mappings, 1400u);
  size_t wrong = 0;
  for (uint32_t c = 0; c < expected.size(); ++c)
    if (Folding::FoldCodePoint(c) != expected[c] && ++wrong < 10)
      ADD_FAILURE() << std::hex << "U+" << c << " folds to " << Folding::FoldCodePoint(c)
                    << ", not " << expected[c];
  EXPECT_EQ(wrong, 0u);
}

StatusCode AlwaysDescends(uint32_t pid, std::string_view entity,
                          const std::vector<std::string_view>& names, bool& matched) {
  matched = pid == 42 && entity == "E42" && names.size() == 1 && names[0] == "init";
  return StatusCode::Success;
}

// DescendantOfNames over "init", a null name and n = 2.
TEST(DescendantOfNamesTest, NullWhileNoServiceIsRegistered) {
  VM::Expression program;
  uint16_t index = 0;
  ASSERT_EQ(program.InternString("init", index), StatusCode::Success);
  program.Emit(Opcode::PushString, index);
  program.Emit(Opcode::PushNull);
  ASSERT_EQ(program.AddNumeric(2, index), StatusCode::Success);
  program.Emit(Opcode::PushUnsigned, index);
  program.Emit(Opcode::DescendantOfNames);
  const EventRecord event = ProcessNamed("x");
  VM::StackValue value;
  ASSERT_EQ(program.Evaluate(&event, value), StatusCode::Success);
  EXPECT_FALSE(value.present);
  VM::RegisterDescendantOfNames(AlwaysDescends);
  ASSERT_EQ(program.Evaluate(&event, value), StatusCode::Success);
  EXPECT_TRUE(value.present && value.AsBool());
  const EventRecord other = Unnamed();
  ASSERT_EQ(program.Evaluate(&other, value), StatusCode::Success);
  EXPECT_FALSE(value.present);
  VM::RegisterDescendantOfNames(nullptr);
  ASSERT_EQ(program.Evaluate(&event, value), StatusCode::Success);
  EXPECT_FALSE(value.present);
}

}  // namespace

namespace {

TEST(SetMembershipTest, NoMembersIsFalse) {
  auto where = RulqLib::SourceInfo{};
  for (bool caseSensitive : {true, false}) {
    auto set = std::make_shared<RulqLib::Ast::InSet>(
        where, std::make_shared<RulqLib::Ast::String>(where, "x"), RulqLib::Ast::ExpressionList{});
    set->caseSensitive = caseSensitive;
    RulqLib::VM::Expression program;
    uint64_t emitted = 0;
    ASSERT_EQ(set->Compile(program, emitted, false), StatusCode::Success);
    RulqLib::VM::StackValue value;
    ASSERT_EQ(program.Evaluate(nullptr, value), StatusCode::Success);
    EXPECT_TRUE(value.present && !value.AsBool());
  }
}

}  // namespace
