#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Ast_Constant.h"
#include "Ast_Path.h"
#include "Ast_Query.h"
#include "Ast_StringFunctions.h"
#include "EventSchema.h"
#include "FunctionRegistry.h"
#include "Parser.h"
#include "VM_Executor.h"
#include "support/DebugLog.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;

using RulqTest::Schema;

// A process "Cmd.EXE" with pid 42 and the arguments "-c" and "a[b]c[d]e".
const EventRecord& Process() {
  static const EventRecord record = [] {
    DataElementList process;
    process.AddUnsigned("pid", 42);
    process.AddString("name", "Cmd.EXE");
    std::vector<DataElement> items{DataElement::FromString("-c"),
                                   DataElement::FromString("a[b]c[d]e")};
    process.AddArray("args", items);
    DataElementList root;
    root.AddList("process", process);
    EventRecord event;
    event.kindMask = Schema().eventTypes.at("process").mask;
    event.root = DataElement::FromList(std::move(root));
    return event;
  }();
  return record;
}

std::shared_ptr<Ast::EventFilter> Analysed(const std::string& condition, StatusCode& status) {
  std::shared_ptr<Ast::Query> query;
  status = Parser::ParseQuery(("process where " + condition).c_str(), query);
  if (status != StatusCode::Success) return nullptr;
  status = query->Analyze(Schema());
  return std::static_pointer_cast<Ast::EventFilter>(query);
}

// The condition's value on the event: "true", "false", "null", or the step that failed.
std::string Value(const std::string& condition, const EventRecord& event = Process()) {
  StatusCode status;
  auto filter = Analysed(condition, status);
  if (status != StatusCode::Success) return (filter ? "analyze " : "parse ") + std::to_string(status);
  VM::Expression program;
  uint64_t emitted = 0;
  if (status = filter->condition->Compile(program, emitted, false); status != StatusCode::Success)
    return "compile " + std::to_string(status);
  VM::StackValue value;
  if (status = program.Evaluate(&event, value); status != StatusCode::Success)
    return "run " + std::to_string(status);
  return !value.present ? "null" : value.AsBool() ? "true" : "false";
}

std::string Listing(const std::string& condition) {
  StatusCode status;
  auto filter = Analysed(condition, status);
  if (status != StatusCode::Success) return "analyze " + std::to_string(status);
  VM::Expression program;
  uint64_t emitted = 0;
  if (status = filter->condition->Compile(program, emitted, false); status != StatusCode::Success)
    return "compile " + std::to_string(status);
  return VM::Disassemble(program);
}

struct Case {
  const char* condition;
  const char* value;
};

void ExpectValues(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Value(c.condition), c.value) << c.condition;
}

TEST(FunctionRegistryTest, ArgumentCountsAndSpellings) {
  ExpectValues({
      {"length(process.name) == 7", "true"},
      {"LENGTH(process.name) == 7", "true"},
      {"Length(process.name, process.name) == 7", "analyze -242"},
      {"lenght(process.name) == 7", "analyze -242"},
      {"concat() == \"\"", "analyze -242"},
      {"concat(process.name) == \"Cmd.EXE\"", "true"},
      {"cidrmatch(process.name)", "analyze -242"},
      {"between(process.name, \"C\") == \"\"", "analyze -242"},
      {"between(process.name, \"C\", \"E\", true, false) == \"\"", "analyze -242"},
      {"between(process.name, \"C\", \"X\") == \"md.E\"", "true"},
      {"between(process.name, \"C\", \"Z\") == \"\"", "true"},
      {"add(1, 2, 3) == 6", "analyze -242"},
      {"add(1, 2) == 3", "true"},
      {"add(1, \"x\") == 3", "analyze -242"},
      {"subtract(5, 7) == -2", "true"},
      {"multiply(6, 7) == 42", "true"},
      {"divide(process.pid, 2) == 21", "true"},
      {"modulo(process.pid, 5) == 2", "true"},
      {"STARTSWITH~(process.name, \"cmd\")", "true"},
      {"startswith(process.name, \"cmd\")", "false"},
      {"_arraysearch(process.args, $x, $x == \"-c\")", "true"},
      {"_arraysearch(process.args, 1, true)", "analyze -242"},
      {"length(process.nope) == 1", "analyze -242"},
  });
}

TEST(FunctionRegistryTest, OptionalOperandsStayEmpty) {
  const auto& registry = FunctionRegistry();
  EXPECT_EQ(registry.size(), 25u);
  auto text = std::make_shared<Ast::String>(SourceInfo{}, "x");
  struct Row {
    const char* name;
    size_t given;
    size_t slots;  // operands present after the call
  };
  for (const Row& row : std::vector<Row>{
           {"indexof", 2, 2}, {"substring", 2, 2}, {"number", 1, 1}, {"_hash", 1, 1},
           {"between", 3, 3}, {"between~", 4, 4}}) {
    Ast::UnresolvedFunction call(SourceInfo{}, row.name, Ast::ExpressionList(row.given, text));
    Ast::ExpressionPtr built;
    ASSERT_EQ(registry.at(row.name)(&call, built), StatusCode::Success) << row.name;
    EXPECT_EQ(built->GetSubexpressions().size(), row.slots) << row.name;
  }
  Ast::ExpressionPtr untouched;
  EXPECT_EQ(registry.at("length")(nullptr, untouched), StatusCode::UnexpectedFailure);
  EXPECT_FALSE(untouched);
}

TEST(FunctionRegistryTest, CallStaysAWrapperOfTheResolvedNode) {
  StatusCode status;
  auto filter = Analysed("startsWith(process.name, \"C\")", status);
  ASSERT_EQ(status, StatusCode::Success);
  // The predicate pass puts the call under a null coalescing.
  const Ast::Node* node = filter->condition.get();
  while (dynamic_cast<const Ast::UnresolvedFunction*>(node) == nullptr) {
    ASSERT_FALSE(node->GetChildren().empty());
    node = node->GetChildren()[0];
  }
  auto* call = const_cast<Ast::UnresolvedFunction*>(static_cast<const Ast::UnresolvedFunction*>(node));
  EXPECT_EQ(call->TypeName(), "UnresolvedFunction<startsWith>");
  ASSERT_EQ(call->GetSubexpressions().size(), 1u);
  EXPECT_TRUE(dynamic_cast<Ast::StartsWith*>(call->resolved.get()) != nullptr);

  Ast::UnresolvedFunction unresolved(SourceInfo{}, "f", {});
  VM::Expression program;
  uint64_t emitted = 0;
  Types::TypeInfo type;
  EXPECT_EQ(unresolved.Compile(program, emitted, false), StatusCode::UnexpectedFailure);
  EXPECT_EQ(unresolved.GetType(type), StatusCode::InvalidState);
}

TEST(FunctionRegistryTest, UnknownNameIsReportedAsWritten) {
  RulqTest::DebugLog log;
  EXPECT_EQ(Value("lenght(process.name) == 1"), "analyze -242");
  std::string all;
  for (const std::string& line : log.Lines()) all += line + "\n";
  EXPECT_NE(all.find("Unknown function lenght"), std::string::npos) << all;
}

TEST(StringFunctionsTest, ResultTypes) {
  ExpectValues({
      {"length(\"é\") == 1", "true"},
      {"_bytecount(\"é\") == 2", "true"},
      {"length(null) == null", "true"},
      {"length(42) == 1", "analyze -242"},
      {"string(true) == \"true\"", "true"},
      {"string(null) == null", "true"},
      {"string(-5) == \"-5\"", "true"},
      {"string(1.5) == \"1.500000\"", "true"},
      {"concat(\"a\", 1, true) == \"a1true\"", "true"},
      {"concat(\"a\", null) == null", "true"},
      {"indexof(process.name, \"EXE\") == 4", "true"},
      {"indexof(process.name, \"X\", 6) == null", "true"},
      {"indexof(process.name, \"\", 7) == 7", "true"},
      {"indexof(process.name, \"a\", 8) == null", "true"},
      {"indexof(process.name, \"a\", -1) == 1", "analyze -242"},
      {"indexof~(process.name, \"exe\") == 4", "true"},
      {"substring(process.name, -3) == \"EXE\"", "true"},
      {"substring(process.name, 0, 3) == \"Cmd\"", "true"},
      {"substring(process.name, 2, 1) == null", "true"},
      {"substring(process.name, 0, 8) == null", "true"},
      {"substring(process.name, 1.5) == \"\"", "analyze -242"},
      {"between(\"a[b]c[d]e\", \"[\", \"]\") == \"b\"", "true"},
      {"between(\"a[b]c[d]e\", \"[\", \"]\", true) == \"b]c[d\"", "true"},
      {"between(\"a[b]c[d]e\", null, \"]\") == \"a[b]c[d]e\"", "true"},
      {"between(\"ab\", \"a\", \"b\") == \"\"", "true"},
      {"between~(\"ABCdefGHI\", \"abc\", \"ghi\") == \"def\"", "true"},
      {"between~(\"ABCDEFGHI\", \"abc\", \"ghi\") == \"def\"", "true"},
      {"number(\"ff\", 16) == 255", "true"},
      {"number(\"fg\", 16) == null", "true"},
      {"number(\"-1\", 16) == 18446744073709551615", "true"},
      {"number(\"1.5\") == 1.5", "true"},
      {"number(\"1e999\") == null", "true"},
      {"number(\"1.5x\") == null", "true"},
      {"number(process.name, 8) == 1", "analyze -242"},
      {"number(process.name, null) == 1", "analyze -242"},
      {"number(process.name, 8 + 8) == 1", "analyze -242"},
      {"_hash(\"abc\") == \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"",
       "true"},
      {"_hash(\"bc\", \"a\") == _hash(\"abc\")", "true"},
      {"_hash~(\"ÄBC\") == _hash(\"Äbc\")", "true"},
      {"_hash(null) == null", "true"},
      {"endswith~(process.name, \".exe\")", "true"},
      {"stringcontains(process.name, \"d.E\")", "true"},
      {"stringcontains(process.name, null) == null", "true"},
  });
}

TEST(StringFunctionsTest, CaselessFormsFoldConstantsWhileCompiling) {
  EXPECT_EQ(Listing("startswith~(process.name, \"SYS\")"),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
            "3 FoldCase 0\n4 PushString 2 \"sys\"\n5 StartsWith 0\n6 CoalesceBool 0\n");
  EXPECT_EQ(Listing("concat(\"a\", 1, true) == \"x\""),
            "0 PushBool 1\n1 BoolToString 0\n2 PushUnsigned 0 =1\n3 UnsignedToString 0\n"
            "4 PushString 0 \"a\"\n5 Concat 3\n6 PushString 1 \"x\"\n7 EqualString 0\n"
            "8 CoalesceBool 0\n");
  EXPECT_EQ(Listing("substring(process.name, -3) == \"x\""),
            "0 PushEvent 0\n1 GetField 1 \"process\"\n2 GetFieldString 0 \"name\"\n"
            "3 PushUnsigned 0 =3\n4 UnsignedToSigned 0\n5 NegateSigned 0\n6 PushNull 0\n"
            "7 Substring 0\n8 PushString 2 \"x\"\n9 EqualString 0\n10 CoalesceBool 0\n");
}

TEST(StringFunctionsTest, NullTestsOnArrays) {
  DataElementList process;
  std::vector<DataElement> none;
  process.AddArray("args", none);
  DataElementList root;
  root.AddList("process", process);
  EventRecord empty;
  empty.kindMask = Schema().eventTypes.at("process").mask;
  empty.root = DataElement::FromList(std::move(root));
  EXPECT_EQ(Value("process.args == null", empty), "true");
  EXPECT_EQ(Value("process.args != null", empty), "false");
  EXPECT_EQ(Value("process.args == null"), "false");
  EXPECT_EQ(Value("process.args != null"), "true");
}

}  // namespace
