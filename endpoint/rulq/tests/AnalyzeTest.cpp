#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Ast_ArrayFunctions.h"
#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Ast_Query.h"
#include "EventSchema.h"
#include "Parser.h"
#include "support/DebugLog.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;
using namespace RulqLib::Ast;
using Types::PrimitiveTypeInfo;
using Types::TypeInfo;

TypeInfo P(PrimitiveTypeInfo code) { return TypeInfo::MakePrimitive(code); }
TypeInfo ArrayOf(TypeInfo element) { return TypeInfo::MakeArray(std::move(element)); }
TypeInfo ObjectOf(std::vector<std::pair<std::string, TypeInfo>> members) {
  Types::FieldMap map;
  for (auto& [name, type] : members) map.emplace(name, type);
  return TypeInfo::MakeObject(std::move(map));
}

using RulqTest::Schema;

struct Analyzed {
  StatusCode status;
  std::shared_ptr<EventFilter> filter;
  std::vector<std::string> lines;
};

Analyzed Analyze(const std::string& text, const EventSchema& schema = Schema()) {
  std::shared_ptr<Query> query;
  EXPECT_EQ(Parser::ParseQuery(text.c_str(), query), StatusCode::Success) << text;
  RulqTest::DebugLog log;
  auto filter = std::dynamic_pointer_cast<EventFilter>(query);
  EXPECT_NE(filter, nullptr) << text;
  if (!filter) return {StatusCode::UnexpectedFailure, nullptr, {}};
  const StatusCode status = filter->Analyze(schema);
  return {status, filter, log.Lines()};
}

TEST(Types, NamesAndEquality) {
  EXPECT_EQ(TypeInfo::ToString(ArrayOf(ArrayOf(P(PrimitiveTypeInfo::UnsignedInteger)))),
            "unsigned integer[][]");
  EXPECT_EQ(TypeInfo::ToString(ObjectOf({{"a", P(PrimitiveTypeInfo::String)}})), "object{...}");
  EXPECT_EQ(TypeInfo::ToString(ArrayOf(ObjectOf({}))), "object{...}[]");
  EXPECT_EQ(TypeInfo::ToString(P(PrimitiveTypeInfo::Null)), "null");
  TypeInfo invalid;
  invalid.kind = 7;
  EXPECT_EQ(TypeInfo::ToString(invalid), "invalid type");

  EXPECT_FALSE(TypeInfo::Equals(ObjectOf({{"a", P(PrimitiveTypeInfo::SignedInteger)}}),
                                ObjectOf({{"a", P(PrimitiveTypeInfo::UnsignedInteger)}})));
  EXPECT_TRUE(TypeInfo::Equals(ObjectOf({}), ObjectOf({})));
  EXPECT_FALSE(TypeInfo::Equals(ArrayOf(P(PrimitiveTypeInfo::String)), P(PrimitiveTypeInfo::String)));
  EXPECT_TRUE(TypeInfo::Equals(ArrayOf(ArrayOf(P(PrimitiveTypeInfo::String))),
                               ArrayOf(ArrayOf(P(PrimitiveTypeInfo::String)))));
  EXPECT_FALSE(TypeInfo::Equals(ObjectOf({{"a", P(PrimitiveTypeInfo::String)}}),
                                ObjectOf({{"b", P(PrimitiveTypeInfo::String)}})));
}

TEST(Types, UnifyMatrix) {
  // Rows and columns: boolean, double, null, signed, unsigned, string; -1 refused.
  const int expected[6][6] = {{0, -1, 0, -1, -1, -1}, {-1, 1, 1, 1, 1, -1},
                              {0, 1, 2, 3, 4, 5},     {-1, 1, 3, 3, 3, -1},
                              {-1, 1, 4, 3, 4, -1},   {-1, -1, 5, -1, -1, 5}};
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      PrimitiveTypeInfo out = PrimitiveTypeInfo::Null;
      const StatusCode status = TypeInfo::Unify(P(PrimitiveTypeInfo(a)), P(PrimitiveTypeInfo(b)), out);
      if (expected[a][b] < 0) {
        EXPECT_EQ(status, StatusCode::SemanticErrorInRulqSource) << a << "," << b;
      } else {
        EXPECT_EQ(status, StatusCode::Success) << a << "," << b;
        EXPECT_EQ(static_cast<int>(out), expected[a][b]) << a << "," << b;
      }
    }
  }
  PrimitiveTypeInfo out;
  EXPECT_EQ(TypeInfo::Unify(ArrayOf(P(PrimitiveTypeInfo::String)), P(PrimitiveTypeInfo::Null), out),
            StatusCode::SemanticErrorInRulqSource);
}

TEST(Types, FieldAndElementAccess) {
  const TypeInfo object = ObjectOf({{"a", P(PrimitiveTypeInfo::String)}});
  TypeInfo out = P(PrimitiveTypeInfo::Boolean);
  EXPECT_EQ(TypeInfo::GetFieldType(object, "a", out), StatusCode::Success);
  EXPECT_TRUE(out.IsPrimitive(PrimitiveTypeInfo::String));
  EXPECT_EQ(TypeInfo::GetFieldType(object, "A", out), StatusCode::SemanticErrorInRulqSource);
  EXPECT_EQ(TypeInfo::GetFieldType(ArrayOf(object), "a", out), StatusCode::SemanticErrorInRulqSource);
  out = P(PrimitiveTypeInfo::Boolean);
  EXPECT_EQ(TypeInfo::GetElementType(object, out), StatusCode::SemanticErrorInRulqSource);
  EXPECT_TRUE(out.IsPrimitive(PrimitiveTypeInfo::Boolean));
  PrimitiveTypeInfo code;
  EXPECT_EQ(TypeInfo::GetPrimitive(object, code), StatusCode::UnexpectedFailure);
}

TEST(Types, CloneAndMerge) {
  TypeInfo left = ObjectOf({{"a", P(PrimitiveTypeInfo::String)}, {"b", P(PrimitiveTypeInfo::SignedInteger)}});
  const TypeInfo right =
      ObjectOf({{"b", P(PrimitiveTypeInfo::UnsignedInteger)}, {"c", P(PrimitiveTypeInfo::Boolean)}});
  TypeInfo merged = TypeInfo::Clone(left);
  merged.MergeFrom(right);
  EXPECT_TRUE(TypeInfo::Equals(
      merged, ObjectOf({{"a", P(PrimitiveTypeInfo::String)}, {"c", P(PrimitiveTypeInfo::Boolean)}})));
  EXPECT_EQ(left.fields->size(), 2u);  // the clone shares nothing with its source

  TypeInfo strings = ArrayOf(P(PrimitiveTypeInfo::String));
  strings.MergeFrom(ArrayOf(P(PrimitiveTypeInfo::SignedInteger)));
  EXPECT_TRUE(strings.IsPrimitive(PrimitiveTypeInfo::Null));
  TypeInfo object = ObjectOf({});
  object.MergeFrom(ArrayOf(P(PrimitiveTypeInfo::String)));
  EXPECT_TRUE(object.IsPrimitive(PrimitiveTypeInfo::Null));
  TypeInfo nested = ObjectOf({{"o", ObjectOf({{"x", P(PrimitiveTypeInfo::String)}})}});
  TypeInfo nestedCopy = TypeInfo::Clone(nested);
  nestedCopy.MergeFrom(ObjectOf({{"o", ObjectOf({{"y", P(PrimitiveTypeInfo::String)}})}}));
  EXPECT_EQ(nested.fields->at("o").fields->size(), 1u);
  EXPECT_EQ(nestedCopy.fields->at("o").fields->size(), 2u);
}

TEST(Analyze, RewrittenTrees) {
  struct Case {
    const char* query;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"process where process.pid == 1",
       "CoalesceBool(\n  arg: Equal(\n    left: RulqLib::Ast::Attribute(),\n"
       "    right: UnsignedInteger(value: 1),\n  ),\n)"},
      {"process where process.pid != 1",
       "Not(\n  arg: CoalesceBool(\n    arg: Equal(\n      left: RulqLib::Ast::Attribute(),\n"
       "      right: UnsignedInteger(value: 1),\n    ),\n  ),\n)"},
      {"process where process.args == process.env_vars",
       "CoalesceBool(\n  arg: RulqLib::Ast::ArraySearch(\n    0: RulqLib::Ast::Attribute(),\n"
       "    1: Variable(index: 1),\n    2: RulqLib::Ast::ArraySearch(\n"
       "      0: RulqLib::Ast::Attribute(),\n      1: Variable(index: 0),\n      2: Equal(\n"
       "        left: Variable(index: 0),\n        right: Variable(index: 1),\n      ),\n"
       "    ),\n  ),\n)"},
      {"process where process.args == \"a\" or process.args == \"b\"",
       "Or(\n  left: CoalesceBool(\n    arg: RulqLib::Ast::ArraySearch(\n"
       "      0: RulqLib::Ast::Attribute(),\n      1: Variable(index: 0),\n      2: Equal(\n"
       "        left: Variable(index: 0),\n        right: String(value: \"\"\"a\"\"\"),\n      ),\n"
       "    ),\n  ),\n  right: CoalesceBool(\n    arg: RulqLib::Ast::ArraySearch(\n"
       "      0: RulqLib::Ast::Attribute(),\n      1: Variable(index: 0),\n      2: Equal(\n"
       "        left: Variable(index: 0),\n        right: String(value: \"\"\"b\"\"\"),\n      ),\n"
       "    ),\n  ),\n)"},
      {"process where not process.name == \"x\" and true",
       "And(\n  left: Not(\n    arg: CoalesceBool(\n      arg: Equal(\n"
       "        left: RulqLib::Ast::Attribute(),\n        right: String(value: \"\"\"x\"\"\"),\n"
       "      ),\n    ),\n  ),\n  right: CoalesceBool(\n    arg: Boolean(value: true),\n  ),\n)"},
  };
  for (const Case& c : cases) {
    const Analyzed result = Analyze(c.query);
    ASSERT_EQ(result.status, StatusCode::Success) << c.query;
    EXPECT_EQ(PrintTree(*result.filter->condition), c.printed) << c.query;
  }
}

TEST(Analyze, SamePathSharesOneBinding) {
  const Analyzed result = Analyze("process where process.args == \"a\" + process.args");
  // A string sum is refused, but the binding is made before the types are checked.
  EXPECT_EQ(result.status, StatusCode::SemanticErrorInRulqSource);
  auto* coalesce = dynamic_cast<CoalesceBool*>(result.filter->condition.get());
  ASSERT_NE(coalesce, nullptr);
  auto* search = dynamic_cast<ArraySearch*>(coalesce->child.get());
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(dynamic_cast<ArraySearch*>(search->predicate.get()), nullptr);
}

// The same path under two aliases names two arrays; a name that is a field wins over an alias.
TEST(Analyze, AliasesGetTheirOwnBindings) {
  EventSchema schema = Schema();
  const TypeInfo* process = &schema.eventTypes.at("process").eventFields;
  schema.documents = {{process, "x"}, {process, "y"}, {process, "process"}};
  const Analyzed result = Analyze("process where x.process.args == y.process.args", schema);
  ASSERT_EQ(result.status, StatusCode::Success);
  auto* outer = dynamic_cast<ArraySearch*>(static_cast<CoalesceBool*>(result.filter->condition.get())->child.get());
  ASSERT_NE(outer, nullptr);
  EXPECT_NE(dynamic_cast<ArraySearch*>(outer->predicate.get()), nullptr);

  const Analyzed field = Analyze("process where process.pid == 1", schema);
  ASSERT_EQ(field.status, StatusCode::Success);
  auto* equal = static_cast<Equal*>(static_cast<CoalesceBool*>(field.filter->condition.get())->child.get());
  auto* path = static_cast<Attribute*>(equal->left.get());
  auto* top = static_cast<TopLevelField*>(path->base.get());
  EXPECT_NE(dynamic_cast<Attribute*>(top->resolved.get()), nullptr);
}

TEST(Analyze, MasksAndAnyFields) {
  const Analyzed any = Analyze("any where file.inode == 1 and destination.port == 2 and "
                               "process.Ext.memfd.flags == 3");
  EXPECT_EQ(any.status, StatusCode::Success);
  EXPECT_EQ(any.filter->eventTypeMask, ~uint64_t{0});
  EXPECT_EQ(Analyze("file where process.parent.pid == 1").filter->eventTypeMask, 4u);
  EXPECT_EQ(Analyze("session where source.address == \"a\"").filter->eventTypeMask, 128u);

  EventSchema withAny = Schema();
  withAny.eventTypes["any"] = withAny.eventTypes["process"];
  EXPECT_EQ(Analyze("process where true", withAny).status, StatusCode::UnexpectedFailure);
  EXPECT_EQ(Analyze("process where null").status, StatusCode::Success);
}

// The positioned text: first line, then the message.
TEST(Analyze, Refusals) {
  struct Case {
    const char* query;
    const char* position;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"dns where true", "Error at line:1,column:1", "Event type not found: dns"},
      {"Process where true", "Error at line:1,column:1", "Event type not found: Process"},
      {"network where file.path == \"a\"", "Error at line:1,column:15", "Unknown top-level field file"},
      {"process where process.nope == 1", "Error at line:1,column:15", "Unknown field nope"},
      {"process where process.pid.x == 1", "Error at line:1,column:15",
       "Expected an object, not unsigned integer"},
      {"process where nothing == 1", "Error at line:1,column:15", "Unknown top-level field nothing"},
      {"process where process.pid[0] == 1", "Error at line:1,column:15",
       "Unable to index into non-array type: unsigned integer"},
      {"process where 1", "Error at line:1,column:15", "Expected boolean, not unsigned integer"},
      {"process where\n  process.name", "Error at line:2,column:3", "Expected boolean, not string"},
      {"process where $z == 1", "Error at line:1,column:15", "Unknown variable $z"},
      {"process where process.name == 5", "Error at line:1,column:15",
       "Invalid comparison between string and unsigned integer"},
      {"process where process.interactive < true", "Error at line:1,column:15",
       "Invalid comparison between boolean and boolean"},
      {"process where process.interactive == 1", "Error at line:1,column:15",
       "Invalid comparison between boolean and unsigned integer"},
      {"process where process.name + 1 == 2", "Error at line:1,column:15",
       "Expected a number, not string"},
      {"process where -process.interactive == 2", "Error at line:1,column:16",
       "Expected a number, not boolean"},
      {"process where not 1", "Error at line:1,column:19", "Expected boolean, not unsigned integer"},
      {"process where process.pid == 1 and \"x\"", "Error at line:1,column:36",
       "Expected boolean, not string"},
  };
  for (const Case& c : cases) {
    const Analyzed result = Analyze(c.query);
    EXPECT_EQ(result.status, StatusCode::SemanticErrorInRulqSource) << c.query;
    ASSERT_EQ(result.lines.size(), 1u) << c.query;
    EXPECT_EQ(result.lines[0].rfind(std::string(c.position) + "\n" + c.message + "\n", 0), 0u)
        << c.query << " gave " << result.lines[0];
  }
}

// Every pair of primitive operand types under arithmetic and the two comparison families.
TEST(Analyze, OperatorTypeRules) {
  const char* literal[6] = {"true", "1.5", "(null)", "-1", "1", "\"s\""};
  auto isNumber = [](int t) { return t == 1 || t == 2 || t == 3 || t == 4; };
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 6; ++b) {
      const std::string pair = std::string(literal[a]) + " ? " + literal[b];
      const bool arithmetic = isNumber(a) && isNumber(b);
      EXPECT_EQ(Analyze(std::string("process where ") + literal[a] + " + " + literal[b] + " == 1").status,
                arithmetic ? StatusCode::Success : StatusCode::SemanticErrorInRulqSource)
          << pair;
      const bool ordering =
          a != 0 && b != 0 && (a == 2 || b == 2 || (isNumber(a) && isNumber(b)) || a == b);
      const bool equality = ordering || (a == 0 && (b == 0 || b == 2)) || (b == 0 && a == 2);
      EXPECT_EQ(Analyze(std::string("process where ") + literal[a] + " < " + literal[b]).status,
                ordering ? StatusCode::Success : StatusCode::SemanticErrorInRulqSource)
          << pair;
      EXPECT_EQ(Analyze(std::string("process where ") + literal[a] + " == " + literal[b]).status,
                equality ? StatusCode::Success : StatusCode::SemanticErrorInRulqSource)
          << pair;
    }
  }
}

TEST(Analyze, SubtractAndNegateResultTypes) {
  const Analyzed result = Analyze("process where process.pid - process.pid == -process.pid");
  ASSERT_EQ(result.status, StatusCode::Success);
  auto* equal = dynamic_cast<Equal*>(static_cast<CoalesceBool*>(result.filter->condition.get())->child.get());
  ASSERT_NE(equal, nullptr);
  EXPECT_TRUE(equal->left->type.IsPrimitive(PrimitiveTypeInfo::SignedInteger));
  EXPECT_TRUE(equal->right->type.IsPrimitive(PrimitiveTypeInfo::SignedInteger));
}

SourceInfo At() { return SourceInfo{}; }

// Loop variables: nested searches number their slots, a reused name is refused silently.
TEST(ArraySearchTest, LoopVariables) {
  ResolveContext context;
  const TypeInfo& process = Schema().eventTypes.at("process").eventFields;
  context.schema = &Schema();
  context.eventFields = &process;
  auto args = [] {
    return std::make_shared<Attribute>(At(), std::make_shared<TopLevelField>(At(), "process"), "args");
  };
  auto x = std::make_shared<Variable>(At(), "x");
  auto y = std::make_shared<Variable>(At(), "y");
  auto inner = std::make_shared<ArraySearch>(
      At(), args(), y,
      std::make_shared<Equal>(At(), std::make_shared<Variable>(At(), "y"),
                              std::make_shared<Variable>(At(), "x")));
  auto outer = std::make_shared<ArraySearch>(At(), args(), x, inner);
  ASSERT_EQ(outer->ResolveNames(context), StatusCode::Success);
  EXPECT_EQ(x->index, 0);
  EXPECT_EQ(y->index, 1);
  auto* equal = static_cast<Equal*>(inner->predicate.get());
  EXPECT_EQ(static_cast<Variable*>(equal->left.get())->index, 1);
  EXPECT_EQ(static_cast<Variable*>(equal->right.get())->index, 0);
  TypeInfo out;
  EXPECT_EQ(outer->GetType(out), StatusCode::Success);
  EXPECT_TRUE(context.variables.empty());

  RulqTest::DebugLog log;
  auto reused = std::make_shared<ArraySearch>(
      At(), args(), std::make_shared<Variable>(At(), "x"),
      std::make_shared<ArraySearch>(At(), args(), std::make_shared<Variable>(At(), "x"),
                                    std::make_shared<Boolean>(At(), true)));
  EXPECT_EQ(reused->ResolveNames(context), StatusCode::SemanticErrorInRulqSource);
  EXPECT_TRUE(log.Lines().empty());

  auto notArray = std::make_shared<ArraySearch>(
      At(), std::make_shared<Attribute>(At(), std::make_shared<TopLevelField>(At(), "process"), "pid"),
      std::make_shared<Variable>(At(), "a"), std::make_shared<Boolean>(At(), true));
  EXPECT_EQ(notArray->ResolveNames(context), StatusCode::SemanticErrorInRulqSource);
  auto notVariable = std::make_shared<ArraySearch>(At(), args(), std::make_shared<UnsignedInteger>(At(), 1),
                                                   std::make_shared<Boolean>(At(), true));
  EXPECT_EQ(notVariable->ResolveNames(context), StatusCode::SemanticErrorInRulqSource);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\nExpected an array not unsigned integer\n"), std::string::npos);
  EXPECT_NE(lines[1].find("\nExpected a loop variable\n"), std::string::npos);
}

TEST(GetTypeTest, CachesAndRetries) {
  auto field = std::make_shared<TopLevelField>(At(), "name");
  auto negate = std::make_shared<Negate>(At(), field);
  TypeInfo out;
  EXPECT_EQ(negate->GetType(out), StatusCode::InvalidState);  // not resolved yet
  EXPECT_FALSE(negate->typeKnown);
  field->type = TypeInfo::MakePrimitive(PrimitiveTypeInfo::UnsignedInteger);
  field->typeKnown = true;
  EXPECT_EQ(negate->GetType(out), StatusCode::Success);
  EXPECT_TRUE(out.IsPrimitive(PrimitiveTypeInfo::SignedInteger));
  field->type = TypeInfo::MakePrimitive(PrimitiveTypeInfo::Double);
  EXPECT_EQ(negate->GetType(out), StatusCode::Success);
  EXPECT_TRUE(out.IsPrimitive(PrimitiveTypeInfo::SignedInteger));  // cached, not inferred again
}

}  // namespace
