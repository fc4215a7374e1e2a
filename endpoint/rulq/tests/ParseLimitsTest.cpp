#include <gtest/gtest.h>

#include <string>

#include "Parser.h"
#include "support/ParseOutcome.h"

namespace {

using RulqLib::Parser::kMaxNestingLevels;
using RulqLib::Parser::kMaxParseTreeDepth;
using RulqLib::Parser::kMaxQueryBytes;
using RulqLib::Parser::kMaxRepeatedKeyCharacters;
using RulqTest::Parse;

std::string Repeat(const std::string& part, size_t count) {
  std::string out;
  out.reserve(part.size() * count);
  for (size_t i = 0; i < count; ++i) out += part;
  return out;
}

std::string Nested(size_t levels) {
  return "process where " + Repeat("(", levels) + "a" + Repeat(")", levels);
}

// Each row holds a limit, the text just inside it and the text just outside it.
TEST(ParseQueryLimits, EachLimitJustInsideAndJustOutside) {
  const std::string base = "process where true";
  const std::string nesting = "Nesting deeper than 256 levels";
  const std::string kTwoTerms = "[a where b] [a where b]";
  const struct {
    const char* limit;
    std::string inside;
    std::string outside;
    std::string message;
  } rows[] = {
      {"text size", base + std::string(kMaxQueryBytes - base.size(), ' '),
       base + std::string(kMaxQueryBytes - base.size() + 1, ' '),
       "Query text is longer than 262144 bytes"},
      {"prefix operators", "process where " + Repeat("not ", kMaxNestingLevels) + "a",
       "process where " + Repeat("not ", kMaxNestingLevels + 1) + "a", nesting},
      {"unary signs", "process where " + Repeat("- ", kMaxNestingLevels) + "a",
       "process where " + Repeat("+ ", kMaxNestingLevels + 1) + "a", nesting},
      {"prefix operators and parentheses",
       "process where " + Repeat("not (", kMaxNestingLevels / 2) + "a" +
           Repeat(")", kMaxNestingLevels / 2),
       "process where " + Repeat("not (", kMaxNestingLevels / 2) + "not a" +
           Repeat(")", kMaxNestingLevels / 2),
       nesting},
      {"subqueries", "process where " + Repeat("child of [a where ", 128) + "b" + Repeat("]", 128),
       "process where " + Repeat("child of [a where ", 257) + "b" + Repeat("]", 257), nesting},
      {"sequence keys copied into each term",
       "sequence by " + Repeat("a", kMaxRepeatedKeyCharacters / 2 - 3) + " " + kTwoTerms,
       "sequence by " + Repeat("a", kMaxRepeatedKeyCharacters / 2 - 2) + " " + kTwoTerms,
       "Join keys too long for 2 sequence terms (at most 65536 characters of keys times terms)"},
      {"nested comments", base + Repeat("/*", kMaxNestingLevels) + Repeat("*/", kMaxNestingLevels),
       base + Repeat("/*", kMaxNestingLevels + 1) + Repeat("*/", kMaxNestingLevels + 1),
       "Comments nest deeper than 256 levels"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.limit);
    const RulqTest::ParseOutcome inside = Parse(row.inside);
    EXPECT_EQ(inside.status, 0) << inside.log.substr(0, 300);
    const RulqTest::ParseOutcome outside = Parse(row.outside);
    EXPECT_EQ(outside.status, StatusCode::FailedToParseRulqSource);
    EXPECT_NE(outside.log.find("\n" + row.message + "\n"), std::string::npos)
        << outside.log.substr(0, 300);
  }
}

TEST(ParseQueryLimits, ParseTreeDepth) {
  // Each parenthesis adds several levels of syntax, so the tree limit is reached before the
  // nesting limit; find where it flips and check that it flips once, with its own message.
  size_t firstRefused = 0;
  for (size_t levels = 150; levels <= kMaxNestingLevels && firstRefused == 0; ++levels) {
    if (Parse(Nested(levels)).status != 0) firstRefused = levels;
  }
  ASSERT_NE(firstRefused, 0u);
  RecordProperty("first refused parenthesis level", static_cast<int>(firstRefused));
  const RulqTest::ParseOutcome inside = Parse(Nested(firstRefused - 1));
  EXPECT_EQ(inside.status, 0) << inside.log.substr(0, 200);
  EXPECT_EQ(inside.tree, "process where a");
  const RulqTest::ParseOutcome outside = Parse(Nested(firstRefused));
  EXPECT_NE(outside.log.find("\nQuery nests deeper than 1024 levels of syntax\n"),
            std::string::npos)
      << outside.log.substr(0, 200);
  // A flat chain grows the tree by one level per operator.
  const RulqTest::ParseOutcome chain = Parse("process where a" + Repeat(" or a", 1100));
  EXPECT_EQ(chain.status, StatusCode::FailedToParseRulqSource);
  EXPECT_NE(chain.log.find("Query nests deeper than 1024 levels"), std::string::npos);
  EXPECT_EQ(Parse("process where a" + Repeat(" or a", 900)).status, 0);
}

TEST(ParseQueryLimits, InvalidUtf8IsRefusedAtItsPosition) {
  const struct {
    const char* what;
    std::string query;
    size_t line;
    size_t column;
  } rows[] = {
      {"an encoded surrogate", "process where a == \"\xed\xa0\x80\"", 1, 21},
      {"a lone continuation byte", "process where \x80", 1, 15},
      {"an overlong slash", "process where a == \"\xc0\xaf\"", 1, 21},
      {"a truncated sequence at the end", "process where a == \"\xc3", 1, 21},
      {"0xFF after a valid character", "process where\n\xc3\xa9\xff", 2, 2},
      {"a code point above U+10FFFF", "process where a == \"\xf4\x90\x80\x80\"", 1, 21},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const RulqTest::ParseOutcome out = Parse(row.query);
    EXPECT_EQ(out.status, StatusCode::FailedToParseRulqSource);
    EXPECT_EQ(out.log.rfind("Error at line:" + std::to_string(row.line) + ",column:" +
                                std::to_string(row.column) + "\nInvalid UTF-8 in query text\n",
                            0),
              0u)
        << out.log;
  }
}

TEST(ParseQueryLimits, HostileInputEndsQuickly) {
  const std::string rows[] = {
      "process where " + Repeat("(", 100000) + "a" + Repeat(")", 100000),
      "process where " + Repeat("(", 100000),
      "process where " + Repeat("not ", 100000) + "a",
      "process where " + Repeat("- ", 100000) + "a",
      "process where a" + Repeat(" or a", 50000),
      "process where a" + Repeat(" + a", 50000),
      "process where true " + Repeat("/*", 60000) + Repeat("*/", 60000),
      "process where true " + Repeat("/*", 100000),
      "process where " + Repeat("[", 100000),
      "sequence by a" + Repeat(",a", 60000) + Repeat(" [a where b]", 256),
  };
  for (const std::string& query : rows) {
    SCOPED_TRACE(query.substr(0, 40));
    EXPECT_EQ(Parse(query).status, StatusCode::FailedToParseRulqSource);
  }
  // Wide is not deep: a list that fills the text limit is an ordinary rule.
  const RulqTest::ParseOutcome wide =
      Parse("process where x in (" + Repeat("1, ", 80000) + "1)");
  ASSERT_EQ(wide.status, 0) << wide.log.substr(0, 200);
  EXPECT_EQ(wide.tree.size(), std::string("process where InSet(x; )").size() + 80001 * 4 - 2);
}

}  // namespace
