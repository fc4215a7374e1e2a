#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Recognizers.h"

namespace {

using RulqTest::Lucene;
using RulqTest::Rulq;

// Types 1 to 52 in order, with the literal of the 42 tokens that one literal defines.
struct TokenRow {
  const char* symbolic;
  const char* literal;
};
const TokenRow kRulqTokens[] = {
    {"AND", "and"},
    {"ANY", "any"},
    {"AS", "as"},
    {"BY", "by"},
    {"IN", "in"},
    {"IN_I", "in~"},
    {"JOIN", "join"},
    {"LIKE", "like"},
    {"LIKE_I", "like~"},
    {"REGEX", "regex"},
    {"REGEX_I", "regex~"},
    {"MAXSPAN", "maxspan"},
    {"NOT", "not"},
    {"OF", "of"},
    {"OR", "or"},
    {"SEQUENCE", "sequence"},
    {"UNTIL", "until"},
    {"WHERE", "where"},
    {"WITH", "with"},
    {"FALSE_LITERAL", "false"},
    {"NULL_LITERAL", "null"},
    {"TRUE_LITERAL", "true"},
    {"COLON", ":"},
    {"ASGN", "="},
    {"EQ", "=="},
    {"NEQ", "!="},
    {"LT", "<"},
    {"LTE", "<="},
    {"GT", ">"},
    {"GTE", ">="},
    {"PLUS", "+"},
    {"MINUS", "-"},
    {"ASTERISK", "*"},
    {"SLASH", "/"},
    {"PERCENT", "%"},
    {"DOT", "."},
    {"COMMA", ","},
    {"LB", "["},
    {"RB", "]"},
    {"LP", "("},
    {"RP", ")"},
    {"PIPE", "|"},
    {"STRING", nullptr},
    {"INTEGER_VALUE", nullptr},
    {"DECIMAL_VALUE", nullptr},
    {"IDENTIFIER", nullptr},
    {"INSENSITIVE_IDENTIFIER", nullptr},
    {"VARIABLE", nullptr},
    {"QUOTED_IDENTIFIER", nullptr},
    {"LINE_COMMENT", nullptr},
    {"BRACKETED_COMMENT", nullptr},
    {"WS", nullptr},
};

void ExpectVocabulary(const antlr4::dfa::Vocabulary& vocabulary, const TokenRow* rows,
                      size_t count) {
  EXPECT_EQ(vocabulary.getMaxTokenType(), count);
  EXPECT_EQ(vocabulary.getLiteralName(0), "");
  EXPECT_EQ(vocabulary.getSymbolicName(0), "");
  for (size_t type = 1; type <= count; ++type) {
    const TokenRow& row = rows[type - 1];
    SCOPED_TRACE("token type " + std::to_string(type));
    EXPECT_EQ(vocabulary.getSymbolicName(type), row.symbolic ? row.symbolic : "");
    EXPECT_EQ(vocabulary.getLiteralName(type),
              row.literal ? "'" + std::string(row.literal) + "'" : "");
  }
}

TEST(RulqVocabulary, TokenNumbersAndNamesOfLexerAndParser) {
  Rulq run("");
  ASSERT_EQ(std::size(kRulqTokens), 52u);
  ExpectVocabulary(run.lexer.getVocabulary(), kRulqTokens, 52);
  ExpectVocabulary(run.parser.getVocabulary(), kRulqTokens, 52);
  EXPECT_EQ(RulqLexer::AND, 1u);
  EXPECT_EQ(RulqLexer::PIPE, 42u);
  EXPECT_EQ(RulqLexer::WS, 52u);
  EXPECT_EQ(RulqParser::STRING, 43u);
  EXPECT_EQ(RulqParser::WS, 52u);
  EXPECT_EQ(run.lexer.getGrammarFileName(), "Rulq.g4");
  EXPECT_EQ(run.parser.getGrammarFileName(), "Rulq.g4");
  EXPECT_EQ(run.lexer.getChannelNames(),
            (std::vector<std::string>{"DEFAULT_TOKEN_CHANNEL", "HIDDEN"}));
  EXPECT_EQ(run.lexer.getModeNames(), (std::vector<std::string>{"DEFAULT_MODE"}));
}

TEST(RulqVocabulary, RuleNamesInGrammarOrder) {
  Rulq run("");
  const std::vector<std::string> lexerRules = {"AND",
                                               "ANY",
                                               "AS",
                                               "BY",
                                               "IN",
                                               "IN_I",
                                               "JOIN",
                                               "LIKE",
                                               "LIKE_I",
                                               "REGEX",
                                               "REGEX_I",
                                               "MAXSPAN",
                                               "NOT",
                                               "OF",
                                               "OR",
                                               "SEQUENCE",
                                               "UNTIL",
                                               "WHERE",
                                               "WITH",
                                               "FALSE_LITERAL",
                                               "NULL_LITERAL",
                                               "TRUE_LITERAL",
                                               "COLON",
                                               "ASGN",
                                               "EQ",
                                               "NEQ",
                                               "LT",
                                               "LTE",
                                               "GT",
                                               "GTE",
                                               "PLUS",
                                               "MINUS",
                                               "ASTERISK",
                                               "SLASH",
                                               "PERCENT",
                                               "DOT",
                                               "COMMA",
                                               "LB",
                                               "RB",
                                               "LP",
                                               "RP",
                                               "PIPE",
                                               "HEX_DIGIT",
                                               "STRING_ESCAPE",
                                               "UNESCAPED_CHAR",
                                               "STRING",
                                               "INTEGER_VALUE",
                                               "DECIMAL_VALUE",
                                               "IDENTIFIER",
                                               "INSENSITIVE_IDENTIFIER",
                                               "VARIABLE",
                                               "QUOTED_IDENTIFIER",
                                               "EXPONENT",
                                               "DIGIT",
                                               "LETTER",
                                               "LINE_COMMENT",
                                               "BRACKETED_COMMENT",
                                               "WS"};
  EXPECT_EQ(run.lexer.getRuleNames(), lexerRules);
  const std::vector<std::string> parserRules = {"singleStatement",
                                                "singleExpression",
                                                "statement",
                                                "query",
                                                "sequenceParams",
                                                "sequence",
                                                "join",
                                                "pipe",
                                                "joinKeys",
                                                "joinTerm",
                                                "sequenceTerm",
                                                "subquery",
                                                "eventFilter",
                                                "expression",
                                                "booleanExpression",
                                                "valueExpression",
                                                "operatorExpression",
                                                "stringPredicateOperator",
                                                "primaryExpression",
                                                "functionExpression",
                                                "functionName",
                                                "constant",
                                                "comparisonOperator",
                                                "booleanValue",
                                                "qualifiedName",
                                                "identifier",
                                                "timeUnit",
                                                "number",
                                                "string",
                                                "eventValue"};
  EXPECT_EQ(run.parser.getRuleNames(), parserRules);
  EXPECT_EQ(RulqParser::RuleStatement, 2u);
  EXPECT_EQ(RulqParser::RuleBooleanExpression, 14u);
  EXPECT_EQ(RulqParser::RuleQualifiedName, 24u);
  EXPECT_EQ(RulqParser::RuleEventValue, 29u);
}

const TokenRow kLuceneTokens[] = {
    {nullptr, "|"},
    {nullptr, "&"},
    {nullptr, "?"},
    {nullptr, "*"},
    {nullptr, "+"},
    {nullptr, "{"},
    {nullptr, "}"},
    {nullptr, ","},
    {nullptr, "~"},
    {nullptr, "["},
    {nullptr, "^"},
    {nullptr, "-"},
    {nullptr, "]"},
    {nullptr, "@"},
    {nullptr, "."},
    {nullptr, "("},
    {nullptr, ")"},
    {nullptr, "<"},
    {nullptr, ">"},
    {nullptr, "#"},
    {"DIGITS", nullptr},
    {"QUOTED_STR", nullptr},
    {"ESCAPED_CHAR", nullptr},
    {"DEFAULT_CHAR", nullptr},
};

// The generator shows the question mark as '?' rather than the escaped form; the name only
// appears in debug error texts.
TEST(LuceneRegexVocabulary, ImplicitTokensFirstThenTheNamedRules) {
  Lucene run("");
  ExpectVocabulary(run.lexer.getVocabulary(), kLuceneTokens, 24);
  ExpectVocabulary(run.parser.getVocabulary(), kLuceneTokens, 24);
  EXPECT_EQ(LuceneRegexLexer::T__0, 1u);
  EXPECT_EQ(LuceneRegexLexer::T__19, 20u);
  EXPECT_EQ(LuceneRegexParser::DIGITS, 21u);
  EXPECT_EQ(LuceneRegexParser::DEFAULT_CHAR, 24u);
  EXPECT_EQ(run.lexer.getGrammarFileName(), "LuceneRegex.g4");
  EXPECT_EQ(run.parser.getGrammarFileName(), "LuceneRegex.g4");

  std::vector<std::string> lexerRules;
  for (int i = 0; i < 20; ++i) lexerRules.push_back("T__" + std::to_string(i));
  for (const char* name : {"DIGITS", "QUOTED_STR", "ESCAPED_CHAR", "DEFAULT_CHAR"}) {
    lexerRules.push_back(name);
  }
  EXPECT_EQ(run.lexer.getRuleNames(), lexerRules);
  EXPECT_EQ(
      run.parser.getRuleNames(),
      (std::vector<std::string>{"singleRegExp", "regExp", "repeatTest", "repeatSuffix", "complTest",
                                "charClassTest", "charClass", "simpleExp", "charExp", "number"}));
  EXPECT_EQ(run.lexer.getChannelNames(),
            (std::vector<std::string>{"DEFAULT_TOKEN_CHANNEL", "HIDDEN"}));
  EXPECT_EQ(run.lexer.getModeNames(), (std::vector<std::string>{"DEFAULT_MODE"}));
}

// The sizes the pattern grammar's tables come to; a changed rule or alternative moves them.
TEST(LuceneRegexVocabulary, NetworkSizesOfTheGrammar) {
  Lucene run("");
  EXPECT_EQ(run.lexer.getATN().states.size(), 108u);
  EXPECT_EQ(run.lexer.getATN().getNumberOfDecisions(), 3u);
  EXPECT_EQ(run.parser.getATN().states.size(), 127u);
  EXPECT_EQ(run.parser.getATN().getNumberOfDecisions(), 14u);
}

}  // namespace
