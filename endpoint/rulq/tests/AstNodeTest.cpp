#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Path.h"
#include "Ast_Query.h"

namespace {

using namespace RulqLib::Ast;

const SourceInfo kAt{};

std::shared_ptr<TopLevelField> Field(const char* name) {
  return std::make_shared<TopLevelField>(kAt, name);
}

TEST(AstNode, PrintsNestedEntriesOnePerLine) {
  auto tree = std::make_shared<Equal>(
      kAt, std::make_shared<Attribute>(kAt, Field("process"), "name"),
      std::make_shared<Or>(kAt, std::make_shared<Boolean>(kAt, true), std::make_shared<Null>(kAt)));
  EXPECT_EQ(PrintTree(*tree),
            "Equal(\n"
            "  left: RulqLib::Ast::Attribute(),\n"
            "  right: Or(\n"
            "    left: Boolean(value: true),\n"
            "    right: RulqLib::Ast::Null(),\n"
            "  ),\n"
            ")");
  EXPECT_EQ(PrintTree(Not(kAt, nullptr)), "Not(\n  arg: null,\n)");
}

TEST(AstNode, LeavesAndDefaultForms) {
  const struct {
    std::shared_ptr<Node> node;
    std::string printed;
  } rows[] = {
      {std::make_shared<Boolean>(kAt, false), "Boolean(value: false)"},
      {std::make_shared<UnsignedInteger>(kAt, 18446744073709551615ull),
       "UnsignedInteger(value: 18446744073709551615)"},
      {std::make_shared<SignedInteger>(kAt, -7), "SignedInteger(value: -7)"},
      {std::make_shared<Double>(kAt, 1.5), "Double(value: 1.500000)"},
      {std::make_shared<String>(kAt, "\tab"), "String(value: \"\"\".ab\"\"\")"},
      {std::make_shared<ParenthesizedNull>(kAt), "RulqLib::Ast::ParenthesizedNull()"},
      {std::make_shared<Variable>(kAt, "v"), "Variable(name: v,index: 0)"},
      {std::make_shared<TimeSpan>(kAt, 3, 5), "TimeSpan(unit: 3,quantity: 5)"},
      {std::make_shared<InSet>(kAt, Field("x"),
                               ExpressionList{std::make_shared<UnsignedInteger>(kAt, 1)}),
       "RulqLib::Ast::InSet(\n  0: RulqLib::Ast::TopLevelField(),\n  1: UnsignedInteger(value: "
       "1),\n)"},
      {std::make_shared<UnresolvedFunction>(kAt, "f~", ExpressionList{}),
       "RulqLib::Ast::UnresolvedFunction()"},
  };
  for (const auto& row : rows) EXPECT_EQ(PrintTree(*row.node), row.printed);
  EXPECT_EQ(std::make_shared<NullTest>(kAt, nullptr)->TypeName(), "Opcode)44>");
  EXPECT_EQ(std::make_shared<UnresolvedFunction>(kAt, "f~", ExpressionList{})->TypeName(),
            "UnresolvedFunction<f~>");
  EXPECT_EQ(std::make_shared<GreaterThanOrEqual>(kAt, nullptr, nullptr)->TypeName(),
            "GreaterThanOrEqual");
}

TEST(AstNode, StructuralEquality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto u = [](uint64_t v) { return std::make_shared<UnsignedInteger>(kAt, v); };
  auto set = [&](bool caseSensitive, ExpressionList values) {
    auto node = std::make_shared<InSet>(kAt, Field("x"), std::move(values));
    node->caseSensitive = caseSensitive;
    return node;
  };
  const struct {
    const char* what;
    std::shared_ptr<Node> a;
    std::shared_ptr<Node> b;
    bool equal;
  } rows[] = {
      {"NaN", std::make_shared<Double>(kAt, nan), std::make_shared<Double>(kAt, nan), false},
      {"signed zeros", std::make_shared<Double>(kAt, 0.0), std::make_shared<Double>(kAt, -0.0),
       true},
      {"booleans", std::make_shared<Boolean>(kAt, true), std::make_shared<Boolean>(kAt, false),
       false},
      {"strings", std::make_shared<String>(kAt, std::string("a\0b", 3)),
       std::make_shared<String>(kAt, std::string("a\0c", 3)), false},
      {"nulls", std::make_shared<Null>(kAt), std::make_shared<Null>(kAt), true},
      {"null and parenthesized null", std::make_shared<Null>(kAt),
       std::make_shared<ParenthesizedNull>(kAt), false},
      {"same operands", std::make_shared<Add>(kAt, u(1), Field("a")),
       std::make_shared<Add>(kAt, u(1), Field("a")), true},
      {"different operand", std::make_shared<Add>(kAt, u(1), Field("a")),
       std::make_shared<Add>(kAt, u(2), Field("a")), false},
      {"operand classes differ", std::make_shared<Add>(kAt, u(1), Field("a")),
       std::make_shared<Add>(kAt, std::make_shared<SignedInteger>(kAt, 1), Field("a")), false},
      {"both operands null", std::make_shared<Not>(kAt, nullptr),
       std::make_shared<Not>(kAt, nullptr), false},
      {"operand counts", set(true, {u(1)}), set(true, {u(1), u(2)}), false},
      {"case sensitivity", set(true, {u(1)}), set(false, {u(1)}), false},
      {"field names", Field("a"), Field("b"), false},
      {"attribute bases",
       std::make_shared<Attribute>(kAt, Field("a"), "n"),
       std::make_shared<Attribute>(kAt, Field("b"), "n"), false},
      {"indexes", std::make_shared<Index>(kAt, Field("a"), 1),
       std::make_shared<Index>(kAt, Field("a"), 1), true},
      {"function names",
       std::make_shared<UnresolvedFunction>(kAt, "f", ExpressionList{u(1)}),
       std::make_shared<UnresolvedFunction>(kAt, "g", ExpressionList{u(1)}), false},
      {"event types",
       std::make_shared<EventFilter>(kAt, "process", u(1)),
       std::make_shared<EventFilter>(kAt, "file", u(1)), false},
      {"time spans", std::make_shared<TimeSpan>(kAt, 1, 30),
       std::make_shared<TimeSpan>(kAt, 3, 30), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(NodesEqual(row.a.get(), row.b.get()), row.equal);
  }
  EXPECT_FALSE(NodesEqual(nullptr, nullptr));
}

TEST(AstNode, ConstantValueGetters) {
  int64_t s = 0;
  double d = 0;
  uint64_t u = 0;
  bool b = false;
  std::string text;
  const UnsignedInteger top(kAt, 1ull << 63);
  EXPECT_EQ(top.GetSigned(s), 0);
  EXPECT_EQ(s, std::numeric_limits<int64_t>::min());
  const UnsignedInteger max(kAt, 18446744073709551615ull);
  EXPECT_EQ(max.GetSigned(s), 0);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(max.GetDouble(d), 0);
  EXPECT_EQ(d, 1.8446744073709552e19);
  EXPECT_EQ(max.GetUnsigned(u), 0);
  EXPECT_EQ(u, 18446744073709551615ull);
  EXPECT_EQ(SignedInteger(kAt, -3).GetDouble(d), 0);
  EXPECT_EQ(d, -3.0);
  EXPECT_EQ(Boolean(kAt, true).GetBool(b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(String(kAt, "v").GetString(text), 0);
  EXPECT_EQ(text, "v");
  // What a class does not hold it does not give.
  EXPECT_EQ(Boolean(kAt, true).GetUnsigned(u), StatusCode::UnexpectedFailure);
  EXPECT_EQ(Double(kAt, 1).GetSigned(s), StatusCode::UnexpectedFailure);
  EXPECT_EQ(SignedInteger(kAt, 1).GetUnsigned(u), StatusCode::UnexpectedFailure);
  EXPECT_EQ(UnsignedInteger(kAt, 1).GetString(text), StatusCode::UnexpectedFailure);
  EXPECT_EQ(String(kAt, "1").GetDouble(d), StatusCode::UnexpectedFailure);
  EXPECT_EQ(Null(kAt).GetBool(b), StatusCode::UnexpectedFailure);
  EXPECT_TRUE(Null(kAt).IsNull());
  EXPECT_TRUE(ParenthesizedNull(kAt).IsNull());
  EXPECT_FALSE(Boolean(kAt, false).IsNull());
}

TEST(AstNode, TimeWindowsInTicks) {
  const struct {
    uint8_t unit;
    uint64_t quantity;
    uint64_t ticks;
  } rows[] = {
      {0, 7, 70'000ull},           {1, 30, 300'000'000ull},       {2, 2, 72'000'000'000ull},
      {3, 5, 3'000'000'000ull},    {4, 1, 864'000'000'000ull},    {5, 9, 0},
  };
  for (const auto& row : rows) {
    const TimeSpan span(kAt, row.unit, row.quantity);
    EXPECT_EQ(TimeSpanTicks(&span), row.ticks) << int(row.unit);
  }
  EXPECT_EQ(TimeSpanTicks(nullptr), 0u);
}

TEST(AstNode, OperandSlotsReplaceInPlace) {
  auto set = std::make_shared<InSet>(kAt, Field("x"),
                                     ExpressionList{Field("a"), Field("b")});
  const auto slots = set->GetSubexpressions();
  ASSERT_EQ(slots.size(), 3u);
  *slots[2] = std::make_shared<Boolean>(kAt, true);
  EXPECT_NE(dynamic_cast<Boolean*>(set->rights[1].get()), nullptr);
  const auto children = set->GetChildren();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0], set->left.get());
  auto check = std::make_shared<ChildOf>(kAt, std::make_shared<EventFilter>(kAt, "p", nullptr));
  EXPECT_TRUE(check->GetSubexpressions().empty());
  ASSERT_EQ(check->GetChildren().size(), 1u);
  EXPECT_EQ(check->GetChildren()[0], check->filter.get());
}

}  // namespace
