#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/Recognizers.h"

namespace {

using RulqTest::MessageLine;
using RulqTest::Rulq;
using RulqTest::Shape;
using RulqTest::Tree;

// The statement's shape, or the message line of the first report, and the token type that
// the statement left unconsumed.
struct Parsed {
  std::string shape;
  std::string error;
  size_t next = 0;
};

Parsed ParseStatement(const std::string& text) {
  Rulq run(text);
  Parsed out;
  try {
    RulqParser::StatementContext* statement = run.parser.statement();
    out.shape = Shape(statement);
    out.next = run.tokens.LA(1);
  } catch (const std::runtime_error& error) {
    out.error = MessageLine(error.what());
  }
  return out;
}

TEST(RulqParser, EventFilterChainOfContexts) {
  Rulq run("process where true");
  RulqParser::StatementContext* statement = run.parser.statement();
  EXPECT_EQ(Tree(statement),
            "Statement(Query(EventFilter(EventValue(process) where Expression(BooleanDefault("
            "ValueExpressionDefault(OperatorExpressionDefault(ConstantDefault(BooleanLiteral("
            "BooleanValue(true))))))))))");
  EXPECT_NE(statement->query()->eventFilter()->event, nullptr);

  Rulq any("any where x == 1");
  RulqParser::EventFilterContext* filter = any.parser.statement()->query()->eventFilter();
  EXPECT_EQ(filter->event, nullptr);
  EXPECT_NE(filter->ANY(), nullptr);
}

TEST(RulqParser, ExpressionPrecedence) {
  const struct {
    const char* expression;
    const char* shape;
  } cases[] = {
      {"a or b and c", "LogicalBinary(a or LogicalBinary(b and c))"},
      {"a and b or c", "LogicalBinary(LogicalBinary(a and b) or c)"},
      {"a or b or c", "LogicalBinary(LogicalBinary(a or b) or c)"},
      {"not a and b", "LogicalBinary(LogicalNot(not a) and b)"},
      {"not not a", "LogicalNot(not LogicalNot(not a))"},
      {"(a or b) and c", "LogicalBinary(ParenthesizedExpression(( LogicalBinary(a or b) )) and c)"},
      {"1 - 2 - 3", "ArithmeticBinary(ArithmeticBinary(1 - 2) - 3)"},
      {"-2 * 3", "ArithmeticBinary(ArithmeticUnary(- 2) * 3)"},
      {"2 + 3 * 4", "ArithmeticBinary(2 + ArithmeticBinary(3 * 4))"},
      {"a * b == c % d", "Comparison(ArithmeticBinary(a * b) == ArithmeticBinary(c % d))"},
      {"a + b in (1, 2)", "ArithmeticBinary(a + InSet(b in ( 1 , 2 )))"},
      {"not a == 1", "LogicalNot(not Comparison(a == 1))"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.expression);
    const Parsed parsed = ParseStatement(std::string("x where ") + row.expression);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.shape, std::string("EventFilter(x where ") + row.shape + ")");
    EXPECT_EQ(parsed.next, antlr4::Token::EOF);
  }
}

TEST(RulqParser, PrimaryExpressions) {
  const struct {
    const char* expression;
    const char* shape;
  } cases[] = {
      {"a.b[0].c", "Attribute(ArrayIndex(Attribute(a . b) [ 0 ]) . c)"},
      {"`a b`.c", "Attribute(`a b` . c)"},
      {"$var == 1", "Comparison($var == 1)"},
      {"x not in (1, 2)", "InSet(x not in ( 1 , 2 ))"},
      {"x in~ ('a')", "InSet(x in~ ( 'a' ))"},
      {"x like~ ('a*', 'b*')", "StringPredicate(x like~ ( 'a*' , 'b*' ))"},
      {"x : 'a'", "StringPredicate(x : 'a')"},
      {"x regex~ (\"a.*\", \"b.*\")", "StringPredicate(x regex~ ( \"a.*\" , \"b.*\" ))"},
      {"descendant of [process where true]",
       "ProcessCheck(descendant of Subquery([ EventFilter(process where true) ]))"},
      {"f()", "FunctionExpression(f ( ))"},
      {"f~(a)", "FunctionExpression(f~ ( a ))"},
      {"f(a, b)", "FunctionExpression(f ( a , b ))"},
      {"a == null", "Comparison(a == null)"},
      {"a != 1.5e3", "Comparison(a != 1.5e3)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.expression);
    const Parsed parsed = ParseStatement(std::string("x where ") + row.expression);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.shape, std::string("EventFilter(x where ") + row.shape + ")");
    EXPECT_EQ(parsed.next, antlr4::Token::EOF);
  }
}

TEST(RulqParser, OperatorFieldsOfTheContexts) {
  Rulq notIn("x where x not in (1, 2) and y in~ ('a')");
  auto* binary = dynamic_cast<RulqParser::LogicalBinaryContext*>(
      notIn.parser.statement()->query()->eventFilter()->expression()->booleanExpression());
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->op->getType(), RulqParser::AND);
  EXPECT_EQ(binary->getRuleIndex(), RulqParser::RuleBooleanExpression);
  auto inSet = [](RulqParser::BooleanExpressionContext* side) {
    auto* value = dynamic_cast<RulqParser::BooleanDefaultContext*>(side);
    auto* plain =
        value ? dynamic_cast<RulqParser::ValueExpressionDefaultContext*>(value->valueExpression())
              : nullptr;
    return plain ? dynamic_cast<RulqParser::InSetContext*>(plain->operatorExpression()) : nullptr;
  };
  RulqParser::InSetContext* left = inSet(binary->left);
  RulqParser::InSetContext* right = inSet(binary->right);
  ASSERT_NE(left, nullptr);
  ASSERT_NE(right, nullptr);
  EXPECT_NE(left->NOT(), nullptr);
  EXPECT_EQ(left->op->getType(), RulqParser::IN);
  EXPECT_EQ(left->expression().size(), 2u);
  EXPECT_EQ(right->NOT(), nullptr);
  EXPECT_EQ(right->op->getType(), RulqParser::IN_I);
}

TEST(RulqParser, Statements) {
  const struct {
    const char* query;
    const char* shape;
  } cases[] = {
      {"process where true | head 5", "Statement(EventFilter(process where true) Pipe(| head 5))"},
      {"sequence by a with maxspan=5m [x where true] [y where true]",
       "Sequence(sequence JoinKeys(by a) SequenceParams(with maxspan = TimeUnit(5 m)) "
       "Subquery([ EventFilter(x where true) ]) Subquery([ EventFilter(y where true) ]))"},
      {"sequence with maxspan=5m by a [x where true] [y where true]",
       "Sequence(sequence SequenceParams(with maxspan = TimeUnit(5 m)) JoinKeys(by a) "
       "Subquery([ EventFilter(x where true) ]) Subquery([ EventFilter(y where true) ]))"},
      {"sequence [x where true] by p with runs=3 as s [y where true] until [z where true]",
       "Sequence(sequence SequenceTerm(Subquery([ EventFilter(x where true) ]) JoinKeys(by p) "
       "with runs = 3 as s) Subquery([ EventFilter(y where true) ]) until "
       "Subquery([ EventFilter(z where true) ]))"},
      {"join by a [x where true] [y where true] until [z where true]",
       "Join(join JoinKeys(by a) Subquery([ EventFilter(x where true) ]) "
       "Subquery([ EventFilter(y where true) ]) until Subquery([ EventFilter(z where true) ]))"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.query);
    const Parsed parsed = ParseStatement(row.query);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.shape, row.shape);
    EXPECT_EQ(parsed.next, antlr4::Token::EOF);
  }
}

TEST(RulqParser, SequenceFieldsFollowTheOrderOfByAndWith) {
  Rulq byFirst("sequence by a with maxspan=5m [x where true] with runs=3 as p [y where true]");
  RulqParser::SequenceContext* sequence = byFirst.parser.statement()->query()->sequence();
  ASSERT_NE(sequence, nullptr);
  EXPECT_NE(sequence->by, nullptr);
  EXPECT_EQ(sequence->trailingBy, nullptr);
  EXPECT_EQ(sequence->until, nullptr);
  EXPECT_EQ(sequence->sequenceParams()->timeUnit()->number()->getText(), "5");
  EXPECT_EQ(sequence->sequenceParams()->timeUnit()->unit->getText(), "m");
  ASSERT_EQ(sequence->sequenceTerm().size(), 2u);
  RulqParser::SequenceTermContext* first = sequence->sequenceTerm(0);
  EXPECT_EQ(first->key->getText(), "runs");
  EXPECT_EQ(first->value->getText(), "3");
  EXPECT_EQ(first->alias->getText(), "p");
  EXPECT_EQ(sequence->sequenceTerm(1)->key, nullptr);

  Rulq withFirst("sequence with maxspan=5 by a [x where true] [y where true]");
  sequence = withFirst.parser.statement()->query()->sequence();
  ASSERT_NE(sequence, nullptr);
  EXPECT_EQ(sequence->by, nullptr);
  EXPECT_NE(sequence->trailingBy, nullptr);
  EXPECT_EQ(sequence->sequenceParams()->timeUnit()->unit, nullptr);
}

// The statement rule has no end-of-input anchor: it stops after a complete query and leaves
// the rest, unreported, for the caller to refuse.
TEST(RulqParser, StatementStopsBeforeTrailingTokens) {
  const struct {
    const char* query;
    const char* shape;
    size_t next;
  } cases[] = {
      {"process where a b", "EventFilter(process where a)", RulqParser::IDENTIFIER},
      {"process where a == b == c", "EventFilter(process where Comparison(a == b))",
       RulqParser::EQ},
      {"process where 1e == 2", "EventFilter(process where 1)", RulqParser::IDENTIFIER},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.query);
    const Parsed parsed = ParseStatement(row.query);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.shape, row.shape);
    EXPECT_EQ(parsed.next, row.next);
  }
}

TEST(RulqParser, SyntaxErrorsEndTheParse) {
  const struct {
    const char* query;
    const char* message;
  } cases[] = {
      {"sequence [x where true]", "mismatched input '<EOF>' expecting '['"},
      {"join [x where true]", "mismatched input '<EOF>' expecting '['"},
      {"process where x like y", "no viable alternative at input 'x like y'"},
      {"process where",
       "mismatched input '<EOF>' expecting {'not', 'false', 'null', 'true', '+', '-', '(', "
       "STRING, INTEGER_VALUE, DECIMAL_VALUE, IDENTIFIER, INSENSITIVE_IDENTIFIER, VARIABLE, "
       "QUOTED_IDENTIFIER}"},
      {"where x", "extraneous input 'where' expecting {'any', 'join', 'sequence', IDENTIFIER}"},
      {"process where f(a,)", "no viable alternative at input 'f(a,)'"},
      {"process where x in ()", "no viable alternative at input 'x in ()'"},
      // An unclosed comment is no comment: its slash and asterisk are operators.
      {"process where a /* b", "no viable alternative at input 'a /*'"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.query);
    const Parsed parsed = ParseStatement(row.query);
    EXPECT_EQ(parsed.error, row.message);
  }
}

}  // namespace
