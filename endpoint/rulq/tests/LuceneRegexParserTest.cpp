#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/Recognizers.h"

namespace {

using RulqTest::Lucene;
using RulqTest::MessageLine;
using RulqTest::Shape;
using RulqTest::Tree;

struct Parsed {
  std::string shape;
  std::string tree;
  std::string error;
};

Parsed ParsePattern(const std::string& pattern) {
  Lucene run(pattern);
  Parsed out;
  try {
    LuceneRegexParser::SingleRegExpContext* single = run.parser.singleRegExp();
    out.shape = Shape(single->regExp());
    out.tree = Tree(single);
  } catch (const std::runtime_error& error) {
    out.error = MessageLine(error.what());
  }
  return out;
}

TEST(LuceneRegexParser, Precedence) {
  const struct {
    const char* pattern;
    const char* shape;
  } cases[] = {
      {"a|b&c", "InterExp(UnionExp(a | b) & c)"},
      {"a&b|c", "InterExp(a & UnionExp(b | c))"},
      {"a|b|c", "UnionExp(UnionExp(a | b) | c)"},
      {"ab|cd", "UnionExp(ConcatExp(a b) | ConcatExp(c d))"},
      {"a*?", "RepeatExp(RepeatExp(a *) ?)"},
      {"a{2}{3}", "RepeatExp(RepeatExp(a ExactlyN({ 2 })) ExactlyN({ 3 }))"},
      {"~a*", "RepeatExp(ComplExp(~ a) *)"},
      {"~~a", "ComplExp(~ ComplExp(~ a))"},
      {"(a|b)+", "RepeatExp(Group(( UnionExp(a | b) )) +)"},
      {"a{1,2}", "RepeatExp(a BetweenMandN({ 1 , 2 }))"},
      {"a{2,}", "RepeatExp(a AtLeastN({ 2 , }))"},
      {"a{007}", "RepeatExp(a ExactlyN({ 007 }))"},
      {"a,b", "ConcatExp(a , b)"},
      {"12*", "RepeatExp(12 *)"},
      {"<1-5>", "Interval(< 1 - 5 >)"},
      {"[0-9]", "CharClassExp([ CharRange(0 - 9) ])"},
      {"[09]", "CharClassExp([ 09 ])"},
      {"[-a]", "CharClassExp([ - a ])"},
      {"[^-a]", "CharClassExp([ ^ - a ])"},
      {"[^a-z]", "CharClassExp([ ^ CharRange(a - z) ])"},
      {"[\\.]", "CharClassExp([ \\. ])"},
      {"a\\-b", "ConcatExp(a \\- b)"},
      {"\"a|b\"c", "ConcatExp(\"a|b\" c)"},
      {"\"\"", "\"\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.pattern);
    const Parsed parsed = ParsePattern(row.pattern);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.shape, row.shape);
  }
}

TEST(LuceneRegexParser, SingleItemsKeepTheirAlternative) {
  const struct {
    const char* pattern;
    const char* item;
  } cases[] = {
      {"@", "AnyStr(@)"},
      {".", "AnyChar(.)"},
      {"#", "EmptySet(#)"},
      {"\"\"", "QuotedStr(\"\")"},
      {"\"a\\\"", "QuotedStr(\"a\\\")"},
      {"\\.", "SimpleExp_(EscapedChar(\\.))"},
      {"12", "SimpleExp_(UnescapedChar(Number(12)))"},
      {",", "SimpleExp_(UnescapedChar(,))"},
      {"\n", "SimpleExp_(UnescapedChar(\n))"},
      {"\xc3\xa9", "SimpleExp_(UnescapedChar(\xc3\xa9))"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.pattern);
    const Parsed parsed = ParsePattern(row.pattern);
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.tree, std::string("SingleRegExp(ConcatExp(RepeatTest_(ComplTest_(") +
                               "CharClassTest_(" + row.item + ")))) <EOF>)");
  }
}

TEST(LuceneRegexParser, ClassFlags) {
  const struct {
    const char* pattern;
    bool negate;
    bool dash;
    size_t members;
  } cases[] = {
      {"[-a]", false, true, 1},
      {"[^-a]", true, true, 1},
      {"[^a-z]", true, false, 1},
      {"[ab]", false, false, 2},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.pattern);
    Lucene run(row.pattern);
    auto* concat =
        dynamic_cast<LuceneRegexParser::ConcatExpContext*>(run.parser.singleRegExp()->regExp());
    ASSERT_NE(concat, nullptr);
    auto* repeat = dynamic_cast<LuceneRegexParser::RepeatTest_Context*>(concat->repeatTest(0));
    ASSERT_NE(repeat, nullptr);
    auto* compl_ = dynamic_cast<LuceneRegexParser::ComplTest_Context*>(repeat->complTest());
    ASSERT_NE(compl_, nullptr);
    auto* klass = dynamic_cast<LuceneRegexParser::CharClassExpContext*>(compl_->charClassTest());
    ASSERT_NE(klass, nullptr);
    EXPECT_EQ(klass->negate != nullptr, row.negate);
    EXPECT_EQ(klass->dash != nullptr, row.dash);
    EXPECT_EQ(klass->charClass().size(), row.members);
  }
}

TEST(LuceneRegexParser, RefusedPatterns) {
  // What may start an item: anything but an operator outside a class.
  const std::string item =
      "{',', '~', '[', '@', '.', '(', '<', '#', DIGITS, QUOTED_STR, ESCAPED_CHAR, DEFAULT_CHAR}";
  const struct {
    const char* pattern;
    std::string message;
  } cases[] = {
      {"", "mismatched input '<EOF>' expecting " + item},
      {"a|", "mismatched input '<EOF>' expecting " + item},
      {"(a", "missing ')' at '<EOF>'"},
      {"()", "mismatched input ')' expecting " + item},
      {"a{2", "no viable alternative at input '{2'"},
      {"{2}", "extraneous input '{' expecting " + item},
      {"a{}", "no viable alternative at input '{}'"},
      {"a{,5}", "no viable alternative at input '{,'"},
      {"a{ 2}", "no viable alternative at input '{ '"},
      {"[]", "mismatched input ']' expecting {',', '^', '-', DIGITS, ESCAPED_CHAR, DEFAULT_CHAR}"},
      {"[^]", "mismatched input ']' expecting {',', '-', DIGITS, ESCAPED_CHAR, DEFAULT_CHAR}"},
      {"[a-]", "mismatched input ']' expecting {',', DIGITS, ESCAPED_CHAR, DEFAULT_CHAR}"},
      {"[a-b-c]", "extraneous input '-' expecting {',', ']', DIGITS, ESCAPED_CHAR, DEFAULT_CHAR}"},
      {"[.]", "mismatched input '.' expecting {',', '^', '-', DIGITS, ESCAPED_CHAR, DEFAULT_CHAR}"},
      {"<a-b>", "mismatched input 'a' expecting DIGITS"},
      {"a-b", "mismatched input '-' expecting <EOF>"},
      // The lexer refuses these: a trailing backslash, an unclosed quote, and a quote after the
      // quoted "a\" that nothing closes.
      {"a\\", "token recognition error at: '\\'"},
      {"\"abc", "token recognition error at: '\"abc'"},
      {"\"a\\\"b\"", "token recognition error at: '\"'"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.pattern);
    const Parsed parsed = ParsePattern(row.pattern);
    EXPECT_EQ(parsed.error, row.message);
  }
}

}  // namespace
