#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../../bench/endpoint_rulq/GeneratedRules.h"
#include "QuickLexer.h"
#include "support/Recognizers.h"

namespace {

using RulqLib::Parser::LexedToken;
using RulqLib::Parser::LexedTokenSource;
using RulqLib::Parser::QuickLex;

// Every field a parser or a position may read, one line per token, end of input included.
std::string DescribeQuickLexToken(antlr4::Token& token) {
  return std::to_string(token.getType()) + " ch" + std::to_string(token.getChannel()) + " " +
         std::to_string(token.getStartIndex()) + ".." + std::to_string(token.getStopIndex()) +
         " @" + std::to_string(token.getLine()) + ":" +
         std::to_string(token.getCharPositionInLine()) + " [" + token.getText() + "]";
}

// The generated lexer's tokens through a token stream, or false at its first error.
bool GeneratedQuickLexTokens(const std::string& text, std::vector<std::string>& out) {
  RulqTest::Rulq run(text);
  try {
    run.tokens.fill();
  } catch (const std::runtime_error&) {
    return false;
  }
  for (antlr4::Token* token : run.tokens.getTokens()) {
    out.push_back(std::to_string(token->getTokenIndex()) + " " + DescribeQuickLexToken(*token));
  }
  return true;
}

// The direct lexer's tokens through the same kind of stream, or false where it declines.
bool DirectQuickLexTokens(const std::string& text, std::vector<std::string>& out) {
  std::vector<LexedToken> lexed;
  if (!QuickLex(text, lexed)) return false;
  LexedTokenSource source(std::make_shared<const std::string>(text), std::move(lexed));
  antlr4::CommonTokenStream tokens(&source);
  tokens.fill();
  for (antlr4::Token* token : tokens.getTokens()) {
    out.push_back(std::to_string(token->getTokenIndex()) + " " + DescribeQuickLexToken(*token));
  }
  return true;
}

// What the direct lexer accepts it must lex as the generated one does, and it never accepts
// what the generated one refuses. Returns whether it accepted.
bool ExpectSameTokens(const std::string& text) {
  std::vector<std::string> generated;
  std::vector<std::string> direct;
  const bool generatedLexed = GeneratedQuickLexTokens(text, generated);
  const bool directLexed = DirectQuickLexTokens(text, direct);
  if (!directLexed) return false;
  EXPECT_TRUE(generatedLexed) << "accepted what the generated lexer refuses: " << text;
  EXPECT_EQ(direct, generated) << text;
  return true;
}

TEST(QuickLexer, LexesTheGeneratedRulesAsTheGeneratedLexer) {
  for (bool ownKinds : {false, true}) {
    for (const std::string& rule : GeneratedRules::Rules(ownKinds)) {
      EXPECT_TRUE(ExpectSameTokens(rule)) << "declined: " << rule;
    }
  }
}

TEST(QuickLexer, TokenShapes) {
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"empty text", "", true},
      {"blanks only", " \t\r\n ", true},
      {"keywords and look-alikes", "and any as by in join like regex maxspan not of or "
       "sequence until where with false null true Where whereas andx", true},
      {"caseless operators and names", "in~ like~ regex~ and~ endswith~ x~y in~x", true},
      {"a lone tilde", "in ~", false},
      {"a tilde after a caseless operator", "in~~", false},
      {"identifier starts", "@timestamp _x x@y a1_b2", true},
      {"variables", "$x1_y $a", true},
      {"a dollar needs a letter", "$1", false},
      {"quoted identifiers", "`a``b` `x\ny` `a```", true},
      {"an unterminated quoted identifier", "`ab", false},
      {"an unterminated quoted identifier after an escape", "`a``", false},
      {"integers and decimals", "0 12 1. 1.5 .5 1e5 1E+5 1.5e-3 .5e2 1e 1e+ 1.e5 1..2 1.5.3", true},
      {"numbers next to names", "1abc 1ex a.1 x[12].y", true},
      {"operators", "== = != <= >= < > + - * / % . , [ ] ( ) | :", true},
      {"operators without blanks", "a==b!=c<=d>=e<f>g+h-i*j/k%l.m,n[o]p(q)r|s:t", true},
      {"a lone exclamation mark", "a ! b", false},
      {"double-quoted strings", "\"\" \"a\" \"\\\"\" \"\\\\\" \"a\\tb\" \"\\u{1F600}\" \"\\u{41}x\"", true},
      {"non-ASCII text in strings", "\"caf\xc3\xa9\" \"\\\xc3\xa9\" 'd\xc3\xa9j\xc3\xa0' x", true},
      {"positions count code points", "\"\xe2\x82\xac\xe2\x82\xac\"\n  \"\xf0\x9f\x98\x80\" x", true},
      {"a bad unicode escape", "\"\\u{}\"", false},
      {"an unfinished unicode escape", "\"\\u{41\"", false},
      {"a bare u escape", "\"\\u0041\"", false},
      {"a tab in a double-quoted string", "\"a\tb\"", false},
      {"a line break in a double-quoted string", "\"a\nb\"", false},
      {"an unterminated string", "\"abc", false},
      {"a backslash at the end", "\"abc\\", false},
      {"single-quoted strings", "'' 'a' '\\'' '\\\\' 'a\tb' '\\n\\b\\f\\r\\t\\\"'", true},
      {"a bad single-quoted escape", "'\\x'", false},
      {"raw strings", "?\"C:\\x\\y\" ?'C:\\x' ?\"\" ?''", true},
      {"raw strings with an escaped quote", "?\"a\\\" == \"b\"", false},
      {"a question mark alone", "? x", false},
      {"triple-quoted strings", "\"\"\"a \"b\" c\"\"\"", false},
      {"line comments", "x // note\ny // at the end", true},
      {"line comments with carriage returns", "x //a\r\ny //b\rz //c\r", true},
      {"an empty line comment", "//\n//", true},
      {"bracketed comments", "x /* y */ z", false},
      {"characters of no token", "a # b", false},
      {"non-ASCII outside strings", "caf\xc3\xa9", false},
      {"a whole rule across lines",
       "sequence by process.entity_id with maxspan=5m\n  [process where x : \"a\"]\n"
       "  [file where y in~ (\"b\", 'c')] with runs=2 as z until [network where w != null]",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.text);
    EXPECT_EQ(ExpectSameTokens(c.text), c.accepted);
  }
}

// Texts strung from fragments that sit near token borders; each is either declined or lexed
// exactly as the generated lexer does.
TEST(QuickLexer, AgreesOnTextsNearTokenBorders) {
  const char* fragments[] = {
      "a",  "in",  "~",  "1",   ".",   "e",  "E",   "+",   "-",  "\"", "'",  "?",  "\\",
      "`",  "$",   "/",  "*",   "=",   "!",  "<",   ">",   " ",  "\n", "\t", "\r", "u",
      "{",  "}",   "x1", "_",   "@",   "(",  ")",   "[",   "]",  ",",  ":",  "|",  "%",
      "\xc3\xa9", "like", "and", "where", "\"\"", "5",
  };
  std::mt19937 random(20261216);
  std::uniform_int_distribution<size_t> pick(0, std::size(fragments) - 1);
  std::uniform_int_distribution<int> length(1, 10);
  size_t accepted = 0;
  const size_t total = 20000;
  for (size_t i = 0; i < total && !HasFailure(); ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += fragments[pick(random)];
    if (ExpectSameTokens(text)) ++accepted;
  }
  // The comparison only means something if a fair share of the texts took the direct path.
  EXPECT_GT(accepted, total / 5);
}

}  // namespace
