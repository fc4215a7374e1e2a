#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ast_Constant.h"
#include "Ast_Function.h"
#include "Ast_Query.h"
#include "CompileRegex.h"
#include "LuceneRegex.h"
#include "Parser.h"
#include "support/DebugLog.h"

namespace {

using LuceneRegexUtils::ConvertToPcre;

// Runs the compiled expression on the subject and frees it.
bool MatchAndFree(pcre2_code*& code, const std::string& subject) {
  if (code == nullptr) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             0, 0, data, nullptr);
  pcre2_match_data_free(data);
  RulqLib::FreeRegex(code);
  return rc >= 0;
}

bool Matches(const std::string& pattern, const std::string& subject, bool caseInsensitive) {
  pcre2_code* code = nullptr;
  EXPECT_EQ(RulqLib::CompileRegex(pattern, caseInsensitive, code), 0) << pattern;
  return MatchAndFree(code, subject);
}

TEST(LuceneRegex, TranslationsAndWhatTheyMatch) {
  const struct {
    std::string pattern;
    std::string translation;
    std::vector<std::string> match;
    std::vector<std::string> noMatch;
  } rows[] = {
      {"abc", "^(?:abc)$", {"abc"}, {"abcd", "xabc", "ab", "abc\n"}},
      {"a", "^(?:a)$", {"a"}, {"a\nb", "b\na", "A"}},
      {"a|b", "^(?:a|b)$", {"a", "b"}, {"ab", "xb"}},
      {"a|b|c", "^(?:a|b|c)$", {"c"}, {"bc"}},
      {"a.c", "^(?:a.c)$", {"abc", "a\nc"}, {"ac"}},
      {"a\\.c", "^(?:a\\.c)$", {"a.c"}, {"abc"}},
      {"\"a.c\"", "^(?:a\\.c)$", {"a.c"}, {"abc"}},
      {"a\"\"b", "^(?:ab)$", {"ab"}, {}},
      {"[^a-z]", "^(?:[^a-z])$", {"A", "5"}, {"q"}},
      {"[-a]", "^(?:[\\-a])$", {"-", "a"}, {"b"}},
      {"[\\]]", "^(?:[\\]])$", {"]"}, {"\\"}},
      {"[0-9]", "^(?:[0-9])$", {"7"}, {"a"}},
      {"[^-ab]", "^(?:[^\\-ab])$", {"c"}, {"-"}},
      {"a?", "^(?:a?" "?)$", {"", "a"}, {"aa"}},
      {"a*", "^(?:a*?)$", {"", "aaa"}, {"b"}},
      {"a+", "^(?:a+?)$", {"aa"}, {""}},
      {"a{2}", "^(?:a{2}?)$", {"aa"}, {"a", "aaa"}},
      {"a{2,}", "^(?:a{2,}?)$", {"aaaa"}, {"a"}},
      {"a{2,5}", "^(?:a{2,5}?)$", {"aaaaa"}, {"aaaaaa"}},
      {"ab*", "^(?:ab*?)$", {"abbb", "a"}, {"abab"}},
      {"(ab)*", "^(?:(?:ab)*?)$", {"", "abab"}, {"aba"}},
      {"a**", "^(?:(?:a*?)*?)$", {"aaa"}, {"b"}},
      {"a{2}{3}", "^(?:(?:a{2}?){3}?)$", {"aaaaaa"}, {"aaaa"}},
      {"\"ab\"*", "^(?:(?:ab)*?)$", {"abab", ""}, {"abb"}},
      {"\"ab\"+x", "^(?:(?:ab)+?x)$", {"ababx"}, {"abbx"}},
      {"\\a", "^(?:a)$", {"a"}, {}},
      {"a\\{2\\}", "^(?:a\\{2\\})$", {"a{2}"}, {"aa"}},
      {"a/b", "^(?:a\\/b)$", {"a/b"}, {}},
      {"1,2", "^(?:1,2)$", {"1,2"}, {}},
      {"\xc3\xa9.", "^(?:\xc3\xa9.)$", {"\xc3\xa9\xc3\xa9"}, {"\xc3\xa9"}},
      {"a(b|c)d", "^(?:a(?:b|c)d)$", {"abd", "acd"}, {"ad"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    std::string translation;
    ASSERT_EQ(ConvertToPcre(row.pattern, translation), 0);
    EXPECT_EQ(translation, row.translation);
    for (const std::string& subject : row.match) EXPECT_TRUE(Matches(translation, subject, false)) << subject;
    for (const std::string& subject : row.noMatch)
      EXPECT_FALSE(Matches(translation, subject, false)) << subject;
  }
}

TEST(LuceneRegex, RejectedPatternsGiveTheRegexStatusAndOneDebugLine) {
  const struct {
    std::string pattern;
    std::string logged;  // the start of the debug line
  } rows[] = {
      {"a&b", "Error at line:1,column:2\nIntersection is not supported\na&b"},
      {"~a", "Error at line:1,column:1\nComplements are not supported\n~a"},
      {"x@", "Error at line:1,column:2\nAny string @ is not supported\nx@"},
      {"#", "Error at line:1,column:1\nEmpty language # is not supported\n#"},
      {"a<1-5>", "Error at line:1,column:2\nInterval is not supported\na<1-5>"},
      {"a-b", "Error at line:1,column:2\n"},
      {"[.]", "Error at line:1,column:2\n"},
      {"\"abc", "Error at line:1,column:1\ntoken recognition error"},
      {"", "Error at line:1,column:1\n"},
      {"a\xed\xa0\x80", "Invalid UTF-8 in pattern"},
      {"\xff", "Invalid UTF-8 in pattern"},
      {std::string(257, '(') + "a" + std::string(257, ')'), "Pattern nests deeper than 256"},
      {std::string(100000, '~') + "a", "Pattern nests deeper than 256"},
      {"a" + std::string(2000, '*'), "Pattern nests deeper than 1024 levels of syntax"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern.substr(0, 20));
    RulqTest::DebugLog log;
    std::string translation = "unchanged";
    EXPECT_EQ(ConvertToPcre(row.pattern, translation), StatusCode::ErrorWithRulqRegex);
    EXPECT_EQ(translation, "unchanged");
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(row.logged, 0), 0u) << lines[0];
  }
}

TEST(LuceneRegex, NestingWithinTheLimitsTranslates) {
  std::string translation;
  EXPECT_EQ(ConvertToPcre(std::string(100, '(') + "a" + std::string(100, ')'), translation), 0);
  std::string groups;
  for (int i = 0; i < 100; ++i) groups += "(?:";
  groups += "a" + std::string(100, ')');
  EXPECT_EQ(translation, "^(?:" + groups + ")$");
  EXPECT_EQ(ConvertToPcre("\"" + std::string(300, '(') + "\"", translation), 0);
  EXPECT_TRUE(Matches(translation, std::string(300, '('), false));
}

TEST(CompileRegex, OptionsAndRefusals) {
  // Anchored at the start only: the trailing anchor comes from the translation.
  EXPECT_TRUE(Matches("a", "abc", false));
  EXPECT_FALSE(Matches("b", "abc", false));
  EXPECT_TRUE(Matches("A.C$", "abc", true));
  EXPECT_FALSE(Matches("A.C$", "abc", false));
  EXPECT_TRUE(Matches("a.c$", "a\nc", false));
  EXPECT_FALSE(Matches("safe$", "safe\nevil", false));
  EXPECT_FALSE(Matches("safe$", "safe\n", false));
  EXPECT_TRUE(Matches("^a\\z", "a", false));
  // A subject that is not valid UTF-8 fails to match instead of failing the call.
  EXPECT_FALSE(Matches("a.$", "a\xff", false));
  EXPECT_TRUE(Matches("\xc3\xa9$", "\xc3\xa9", false));
  EXPECT_TRUE(Matches("\xc3\x89$", "\xc3\xa9", true));

  pcre2_code* code = nullptr;
  ASSERT_EQ(RulqLib::CompileRegex("a", false, code), 0);
  ASSERT_NE(code, nullptr);
  for (const char* bad : {"a(", ")", "a{5,2}?", "[z-a]", "\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(RulqLib::CompileRegex(bad, false, code), StatusCode::ErrorWithRulqRegex);
    EXPECT_EQ(code, nullptr);
  }
  std::string translated;
  ASSERT_EQ(ConvertToPcre("a{5,2}", translated), 0);
  EXPECT_EQ(RulqLib::CompileRegex(translated, false, code), StatusCode::ErrorWithRulqRegex);
}

// The match node of "x regex ..." or "x regex~ ..." in a parsed rule.
std::shared_ptr<RulqLib::Ast::LuceneRegexMatch> MatchOf(const std::string& condition) {
  std::shared_ptr<RulqLib::Ast::Query> query;
  EXPECT_EQ(RulqLib::Parser::ParseQuery(("process where " + condition).c_str(), query), 0);
  auto* filter = dynamic_cast<RulqLib::Ast::EventFilter*>(query.get());
  if (filter == nullptr) return nullptr;
  return std::dynamic_pointer_cast<RulqLib::Ast::LuceneRegexMatch>(filter->condition);
}

bool MatchesCompiled(const RulqLib::Ast::PCRERegexMatch& node, const std::string& subject) {
  pcre2_code* code = nullptr;
  EXPECT_EQ(node.CompilePatterns(code), 0);
  return MatchAndFree(code, subject);
}

TEST(LuceneRegexMatch, BecomesOneEngineMatchOverTheTranslations) {
  auto match = MatchOf("x regex~ (\"ab*\", \"c|d\")");
  ASSERT_NE(match, nullptr);
  std::shared_ptr<RulqLib::Ast::PCRERegexMatch> pcre;
  ASSERT_EQ(match->ToPcreMatch(pcre), 0);
  ASSERT_EQ(pcre->rights.size(), 2u);
  EXPECT_EQ(pcre->left, match->left);
  EXPECT_FALSE(pcre->caseSensitive);
  const auto* first = dynamic_cast<RulqLib::Ast::String*>(pcre->rights[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->value, "^(?:ab*?)$");
  EXPECT_EQ(first->source.startColumn, match->rights[0]->source.startColumn);
  for (const char* subject : {"ABB", "a", "C", "d"}) EXPECT_TRUE(MatchesCompiled(*pcre, subject));
  for (const char* subject : {"abc", "cd", "b", "a\nc"})
    EXPECT_FALSE(MatchesCompiled(*pcre, subject)) << subject;
}

TEST(LuceneRegexMatch, RefusalsOfPatternsAndOperands) {
  {
    auto match = MatchOf("x regex (\"a\", \"a&b\")");
    ASSERT_NE(match, nullptr);
    RulqTest::DebugLog log;
    std::shared_ptr<RulqLib::Ast::PCRERegexMatch> pcre;
    EXPECT_EQ(match->ToPcreMatch(pcre), StatusCode::ErrorWithRulqRegex);
    EXPECT_EQ(pcre, nullptr);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "Error at line:1,column:29\nInvalid Lucene regex\nprocess where x regex (\"a\", "
              "\"a&b\")");
  }
  {
    auto match = MatchOf("x regex 5");
    ASSERT_NE(match, nullptr);
    std::shared_ptr<RulqLib::Ast::PCRERegexMatch> pcre;
    EXPECT_EQ(match->ToPcreMatch(pcre), StatusCode::UnexpectedFailure);
  }
  // Each pattern alone must compile, though joined they would.
  const RulqLib::SourceInfo at{};
  RulqLib::Ast::PCRERegexMatch split(
      at, nullptr,
      {std::make_shared<RulqLib::Ast::String>(at, "a("),
       std::make_shared<RulqLib::Ast::String>(at, ")")});
  pcre2_code* code = nullptr;
  EXPECT_EQ(split.CompilePatterns(code), StatusCode::ErrorWithRulqRegex);
  EXPECT_EQ(code, nullptr);
}

}  // namespace
