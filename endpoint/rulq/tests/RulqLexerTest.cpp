#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Recognizers.h"

namespace {

using RulqTest::RulqTokens;
using Tokens = std::vector<std::string>;

struct LexCase {
  const char* what;
  std::string text;
  Tokens expected;
};

void ExpectTokens(const LexCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::string(cases[i].what) + ": " + cases[i].text);
    EXPECT_EQ(RulqTokens(cases[i].text), cases[i].expected);
  }
}

TEST(RulqLexer, KeywordsOperatorsAndIdentifiers) {
  const LexCase cases[] = {
      {"hidden blanks between tokens",
       "process where true",
       {"IDENTIFIER process", "(WS)", "WHERE where", "(WS)", "TRUE_LITERAL true"}},
      {"keywords are lower case only",
       "AND And and",
       {"IDENTIFIER AND", "(WS)", "IDENTIFIER And", "(WS)", "AND and"}},
      {"a keyword wins only at equal length",
       "Where where whereas",
       {"IDENTIFIER Where", "(WS)", "WHERE where", "(WS)", "IDENTIFIER whereas"}},
      {"the insensitive operators are keywords",
       "in~ like~ regex~",
       {"IN_I in~", "(WS)", "LIKE_I like~", "(WS)", "REGEX_I regex~"}},
      {"a blank before the tilde leaves it unmatched",
       "in ~",
       {"IN in", "(WS)", "error: token recognition error at: '~'"}},
      {"any other word with a tilde",
       "endswith~ any~ and~",
       {"INSENSITIVE_IDENTIFIER endswith~", "(WS)", "INSENSITIVE_IDENTIFIER any~", "(WS)",
        "INSENSITIVE_IDENTIFIER and~"}},
      {"two-character operators",
       "== = != <= >= < >",
       {"EQ ==", "(WS)", "ASGN =", "(WS)", "NEQ !=", "(WS)", "LTE <=", "(WS)", "GTE >=", "(WS)",
        "LT <", "(WS)", "GT >"}},
      {"a lone exclamation mark", "!", {"error: token recognition error at: '!'"}},
      {"at sign and underscore start identifiers",
       "@timestamp _x x@y",
       {"IDENTIFIER @timestamp", "(WS)", "IDENTIFIER _x", "(WS)", "IDENTIFIER x", "IDENTIFIER @y"}},
      {"variables", "$x1_y", {"VARIABLE $x1_y"}},
      {"a dollar needs a letter", "$1", {"error: token recognition error at: '$1'"}},
      {"quoted identifiers double their backquotes",
       "`a``b` `x\ny`",
       {"QUOTED_IDENTIFIER `a``b`", "(WS)", "QUOTED_IDENTIFIER `x\ny`"}},
      {"an unterminated quoted identifier", "`ab", {"error: token recognition error at: '`ab'"}},
  };
  ExpectTokens(cases, std::size(cases));
}

TEST(RulqLexer, Numbers) {
  const LexCase cases[] = {
      {"a dot and digits after a name are a decimal", "a.1", {"IDENTIFIER a", "DECIMAL_VALUE .1"}},
      {"an index", "a[1]", {"IDENTIFIER a", "LB [", "INTEGER_VALUE 1", "RB ]"}},
      {"the sign is no part of a number", "-5", {"MINUS -", "INTEGER_VALUE 5"}},
      {"an exponent needs digits", "1e", {"INTEGER_VALUE 1", "IDENTIFIER e"}},
      {"the four decimal forms",
       "1. .5 1e9 1.5E-3 .5e+2",
       {"DECIMAL_VALUE 1.", "(WS)", "DECIMAL_VALUE .5", "(WS)", "DECIMAL_VALUE 1e9", "(WS)",
        "DECIMAL_VALUE 1.5E-3", "(WS)", "DECIMAL_VALUE .5e+2"}},
  };
  ExpectTokens(cases, std::size(cases));
}

TEST(RulqLexer, Strings) {
  const LexCase cases[] = {
      {"double quotes with escapes",
       R"("a\"b\\" "\u{1F600}")",
       {R"(STRING "a\"b\\")", "(WS)", R"(STRING "\u{1F600}")"}},
      {"a u escape needs braces", R"("\u0041")", {R"(error: token recognition error at: '"\u0')"}},
      {"a raw tab is refused in double quotes",
       "\"a\tb\"",
       {"error: token recognition error at: '\"a\\t'"}},  // the message spells the tab
      {"and allowed in single quotes", "'a\tb'", {"STRING 'a\tb'"}},
      {"single quotes with their escapes",
       R"('it\'s' 'a\"b')",
       {R"(STRING 'it\'s')", "(WS)", R"(STRING 'a\"b')"}},
      {"single quotes know only eight escapes",
       R"('\x')",
       {R"(error: token recognition error at: ''\x')"}},
      {"triple quotes take up to two more quotes", R"("""a"b""""")", {R"(STRING """a"b""""")"}},
      {"raw forms", R"(?"C:\dir\" ?'a\'b')", {R"(STRING ?"C:\dir\")", "(WS)", R"(STRING ?'a\'b')"}},
      {"an unterminated string",
       R"(x "abc)",
       {"IDENTIFIER x", "(WS)", R"(error: token recognition error at: '"abc')"}},
  };
  ExpectTokens(cases, std::size(cases));
}

TEST(RulqLexer, CommentsAreHidden) {
  const LexCase cases[] = {
      {"block comments nest",
       "/* a /* b */ c */ x",
       {"(BRACKETED_COMMENT /* a /* b */ c */)", "(WS)", "IDENTIFIER x"}},
      {"an unnested comment ends at the first close",
       "/* a */ b */",
       {"(BRACKETED_COMMENT /* a */)", "(WS)", "IDENTIFIER b", "(WS)", "ASTERISK *", "SLASH /"}},
      {"an unterminated comment falls back to its operators",
       "/* a",
       {"SLASH /", "ASTERISK *", "(WS)", "IDENTIFIER a"}},
      {"a line comment takes its line break",
       "x // note\ny",
       {"IDENTIFIER x", "(WS)", "(LINE_COMMENT // note\n)", "IDENTIFIER y"}},
      {"a line comment at the very end",
       "x // note",
       {"IDENTIFIER x", "(WS)", "(LINE_COMMENT // note)"}},
  };
  ExpectTokens(cases, std::size(cases));
}

}  // namespace
