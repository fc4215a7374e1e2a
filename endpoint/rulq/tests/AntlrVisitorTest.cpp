#include <gtest/gtest.h>

#include <string>

#include "support/ParseOutcome.h"

namespace {

using RulqTest::Parse;
using RulqTest::Refusal;

// The condition of "process where <expression>", or the refusal at a column of that query.
struct Row {
  Row(std::string expressionIn, std::string treeIn, std::string messageIn = "", size_t columnIn = 0)
      : expression(std::move(expressionIn)), tree(std::move(treeIn)), message(std::move(messageIn)),
        column(columnIn) {}
  std::string expression;
  std::string tree;
  std::string message;
  size_t column;
};

void CheckConditions(const Row* begin, const Row* end) {
  for (const Row* row = begin; row != end; ++row) {
    const std::string query = "process where " + row->expression;
    SCOPED_TRACE(query);
    const RulqTest::ParseOutcome out = Parse(query);
    if (row->message.empty()) {
      EXPECT_EQ(out.status, 0) << out.log;
      EXPECT_EQ(out.tree, "process where " + row->tree);
    } else {
      EXPECT_EQ(out.status, StatusCode::FailedToParseRulqSource);
      EXPECT_EQ(out.log, Refusal(1, row->column, row->message, query));
    }
  }
}

TEST(AntlrVisitor, EachContextBuildsItsNode) {
  const Row rows[] = {
      {"null", "null"},
      {"1.5", "d1.5"},
      {"7", "u7"},
      {"true", "true"},
      {"false", "false"},
      {"\"x\"", "\"x\""},
      {"a and b or c", "Or(And(a, b), c)"},
      {"a or b and c", "Or(a, And(b, c))"},
      {"not a", "Not(a)"},
      {"not not a", "Not(Not(a))"},
      {"(a)", "a"},
      {"((a))", "a"},
      {"(null)", "(null)"},
      {"((null))", "(null)"},
      {"-x", "Negate(x)"},
      {"+x", "Add(u0, x)"},
      {"- -x", "Negate(Negate(x))"},
      {"a + b * c", "Add(a, Multiply(b, c))"},
      {"a - b / c % d", "Subtract(a, Modulo(Divide(b, c), d))"},
      {"(a + b) * c", "Multiply(Add(a, b), c)"},
      {"a == b", "Equal(a, b)"},
      {"a != b", "NotEqual(a, b)"},
      {"a < b", "LessThan(a, b)"},
      {"a <= b", "LessThanOrEqual(a, b)"},
      {"a > b", "GreaterThan(a, b)"},
      {"a >= b", "GreaterThanOrEqual(a, b)"},
      {"a == null", "IsNull(a)"},
      {"null == a", "IsNull(a)"},
      {"a != null", "IsNotNull(a)"},
      {"null != null", "IsNotNull(null)"},
      {"a == (null)", "Equal(a, (null))"},
      {"a < null", "LessThan(a, null)"},
      {"x in (1, 2)", "InSet(x; u1, u2)"},
      {"x not in~ (1, 2)", "Not(InSet~(x; u1, u2))"},
      {"x + 1 in (a.b)", "Add(x, InSet(u1; a.b))"},
      {"x : \"abc\"", "Like~(x; \"abc\")"},
      {"x like \"a*\"", "Like(x; \"a*\")"},
      {"x like~ (\"a\", \"b\")", "Like~(x; \"a\", \"b\")"},
      {"x regex \"a.*\"", "LuceneRegexMatch(x; \"a.*\")"},
      {"x regex~ (\"a.*\", \"b.*\")", "LuceneRegexMatch~(x; \"a.*\", \"b.*\")"},
      {"process.name", "process.name"},
      {"process.args[0]", "process.args[0]"},
      {"a.b[1].c", "a.b[1].c"},
      {"$var", "$var"},
      {"`a b` == `x``y`.z", "Equal(a b, x``y.z)"},
      {"startswith~(a, \"x\")", "startswith~(a, \"x\")"},
      {"f()", "f()"},
      {"f(g(1), -2)", "f(g(u1), Negate(u2))"},
      {"child of [process where true]", "ChildOf[process where true]"},
      {"descendant of [file where a == 1]", "DescendantOf[file where Equal(a, u1)]"},
      {"event of [any where b]", "EventOf[any where b]"},
      {"Child of [process where true]", "",
       "Unknown relationship type: Child. Expected child|descendant|event.", 15},
      {"process.args[18446744073709551615]", "process.args[18446744073709551615]"},
      {"process.args[18446744073709551616]", "",
       "Unable to parse integer: 18446744073709551616", 15},
  };
  CheckConditions(std::begin(rows), std::end(rows));
}

TEST(AntlrVisitor, LiteralValues) {
  const Row rows[] = {
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "d1.8446744073709552e+19"},
      {"-5", "Negate(u5)"},
      {"1e308", "d1e+308"},
      {"1e-400", "", "Unable to parse double: 1e-400", 15},
      {"1e309", "", "Unable to parse double: 1e309", 15},
      {"." "5", "d0.5"},
      {"1.", "d1"},
      {"1.5E-3", "d0.0015"},
      {"\"a\\tb\"", "\"a\tb\""},
      {"\"\\\"\\'\\\\\\b\\f\\n\\r\"", "\"\"'\\\b\f\n\r\""},
      {"\"\\u{41}\\u{00e9}\"", "\"A\xc3\xa9\""},
      {"\"\\u{1F600}\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\\u{0041}x\"", "\"Ax\""},
      {"\"\\u{A}\"", "", "Invalid escape sequence \\u", 15},
      {"\"\\u{123456789}\"", "", "Invalid escape sequence \\u", 15},
      {"\"\\u{110000}\"", "", "Invalid unicode code point: 0x110000", 15},
      {"\"\\u{D800}\"", "", "Invalid unicode code point: 0xD800", 15},
      {"\"\\u{00}\"", "", "Invalid unicode code point: 0x00", 15},
      {"\"\\x\"", "", "Invalid escape sequence \\x", 15},
      {"\"\"\"a\\b\"q\"\"\"", "\"a\\b\"q\""},
      {"\"\"\"\"\"\"", "\"\""},
      {"'a'", "", "Invalid string syntax", 15},
      {"?\"a\"", "", "Invalid string syntax", 15},
      {"?'a'", "", "Invalid string syntax", 15},
  };
  CheckConditions(std::begin(rows), std::end(rows));
}

TEST(AntlrVisitor, TimeSpans) {
  struct SpanRow {
    SpanRow(std::string spanIn, std::string treeIn, std::string messageIn = "")
        : span(std::move(spanIn)), tree(std::move(treeIn)), message(std::move(messageIn)) {}
    std::string span;
    std::string tree;
    std::string message;
  };
  const SpanRow rows[] = {
      {"10ms", "10/0"},
      {"30s", "30/1"},
      {"2h", "2/2"},
      {"5m", "5/3"},
      {"1d", "1/4"},
      {"1.5h", "", "Unable to parse quantity: 1.5"},
      {"5e3s", "", "Unable to parse quantity: 5e3"},
      {".5s", "", "Unable to parse quantity: .5"},
      {"99999999999999999999s", "", "Unable to parse quantity: 99999999999999999999"},
      {"5", "", "Time unit is required"},
      {"5S", "", "Invalid time unit: S"},
      {"5 ms", "5/0"},
  };
  for (const auto& row : rows) {
    const std::string query =
        "sequence with maxspan=" + row.span + " [a where true] [b where true]";
    SCOPED_TRACE(query);
    const RulqTest::ParseOutcome out = Parse(query);
    if (row.message.empty()) {
      ASSERT_EQ(out.status, 0) << out.log;
      EXPECT_EQ(out.tree, "sequence maxspan=" + row.tree + " [a where true] #0 [b where true] #1");
    } else {
      EXPECT_EQ(out.status, StatusCode::FailedToParseRulqSource);
      EXPECT_EQ(out.log, Refusal(1, 23, row.message, query));
    }
  }
}

TEST(AntlrVisitor, RefusalsQuoteTheirOwnLineOfMultiLineText) {
  const struct {
    std::string query;
    std::string refusal;
  } rows[] = {
      {"process where\n  x == 1 and\n  Child of [file where true]",
       Refusal(3, 3, "Unknown relationship type: Child. Expected child|descendant|event.",
               "  Child of [file where true]")},
      {"process where a == \"\xc3\xa9\" and\n\t\"\\q\" == b",
       Refusal(2, 2, "Invalid escape sequence \\q", "\t\"\\q\" == b")},
      {"sequence\n  [a where true]\n  [b where true] with runs=0",
       Refusal(1, 1, "Runs integer too big (between 1, 100 supported): 0",
               "sequence\n  [a where true]\n  [b where true] with runs=0")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    const RulqTest::ParseOutcome out = Parse(row.query);
    EXPECT_EQ(out.status, StatusCode::FailedToParseRulqSource);
    EXPECT_EQ(out.log, row.refusal);
  }
}

}  // namespace
