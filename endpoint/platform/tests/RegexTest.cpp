#include "Regex.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"

namespace {

using Strings = std::vector<std::string>;

std::vector<std::string> gRegexLines;

void CaptureRegexLog(int32_t, const char*, int32_t, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  gRegexLines.push_back(line);
}

class RegexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gRegexLines.clear();
    Log::AddHandler(LogDebug, CaptureRegexLog);
  }
  void TearDown() override { Log::RemoveHandler(LogDebug, CaptureRegexLog); }
};

TEST_F(RegexTest, MatchHandsBackTheGroups) {
  struct Case {
    const char* pattern;
    uint32_t options;
    std::string text;
    Strings expected;
  } cases[] = {
      {"(\\d+):([A-Za-z=_,]*):(\\/.*)", Regex::DotAll, "12:cpu,cpuacct:/system.slice",
       {"12:cpu,cpuacct:/system.slice", "12", "cpu,cpuacct", "/system.slice"}},
      {"a(b)?c", 0, "ac", {"ac"}},
      {"a(b)?c", 0, "abc", {"abc", "b"}},
      {"(x)?(y)", 0, "y", {"y", "", "y"}},
      {"a()b", 0, "ab", {"ab", ""}},
      {"hello", Regex::IgnoreCase, "say HeLLo", {"HeLLo"}},
      {"^b$", Regex::Multiline, "a\nb\nc", {"b"}},
      {"a.b", Regex::DotAll, "a\nb", {"a\nb"}},
      {"^..$", Regex::Utf | Regex::Jit | 0x40 | 0x80, "\xc3\xa9" "a", {"\xc3\xa9" "a"}},
  };
  for (const auto& c : cases) {
    Regex regex;
    ASSERT_EQ(regex.Compile(c.pattern, c.options), StatusCode::Success) << c.pattern;
    Strings results{"stale"};
    EXPECT_EQ(regex.Match(c.text.data(), c.text.size(), results), StatusCode::Success)
        << c.pattern;
    EXPECT_EQ(results, c.expected) << c.pattern << " on " << c.text;
    int pairs = -1;
    EXPECT_EQ(regex.IsMatch(c.text.data(), c.text.size(), pairs), StatusCode::Success);
    EXPECT_EQ(pairs, static_cast<int>(c.expected.size()));
  }
}

TEST_F(RegexTest, OptionsChangeTheMatch) {
  struct Case {
    const char* pattern;
    uint32_t options;
    const char* text;
    bool matches;
  } cases[] = {
      {"hello", 0, "HELLO", false},
      {"^b$", 0, "a\nb", false},
      {"a.b", 0, "a\nb", false},
      {"b", Regex::Anchored, "ab", false},
      {"b", 0, "ab", true},
  };
  for (const auto& c : cases) {
    Regex regex;
    ASSERT_EQ(regex.Compile(c.pattern, c.options), StatusCode::Success);
    Strings results;
    EXPECT_EQ(regex.Match(c.text, strlen(c.text), results) == StatusCode::Success, c.matches)
        << c.pattern << " on " << c.text;
  }
}

TEST_F(RegexTest, NoMatchIsNotFoundWithoutAMessage) {
  Regex regex;
  ASSERT_EQ(regex.Compile("x+", 0), StatusCode::Success);
  Strings results{"stale"};
  EXPECT_EQ(regex.Match("abc", 3, results), StatusCode::NotFound);
  EXPECT_TRUE(results.empty());
  EXPECT_TRUE(gRegexLines.empty());
}

TEST_F(RegexTest, BadPatternEmptiesTheObjectAndLogsAtTheCaller) {
  Regex regex;
  ASSERT_EQ(regex.Compile("ok", 0), StatusCode::Success);
  EXPECT_EQ(regex.Compile("a(b", 0), StatusCode::InvalidInput);
  EXPECT_FALSE(regex.IsCompiled());
  EXPECT_EQ(regex.GetPattern(), "");
  ASSERT_EQ(gRegexLines.size(), 1u);
  EXPECT_EQ(gRegexLines[0].rfind("RegexTest.cpp:", 0), 0u) << gRegexLines[0];
  EXPECT_NE(gRegexLines[0].find("Regex a(b compilation error 114 at offset 3: missing closing parenthesis"),
            std::string::npos)
      << gRegexLines[0];

  Strings results;
  int pairs = 0;
  EXPECT_EQ(regex.Match("ab", 2, results), StatusCode::InvalidState);
  EXPECT_EQ(regex.IsMatch("ab", 2, pairs), StatusCode::InvalidState);
  EXPECT_EQ(regex.Compile(nullptr, 0), StatusCode::InvalidParameter);
  EXPECT_FALSE(regex.IsCompiled());
}

TEST_F(RegexTest, EngineFailureIsAnErrorNotNoMatch) {
  // Catastrophic backtracking runs into the match limit.
  for (uint32_t options : {0u, static_cast<uint32_t>(Regex::Jit)}) {
    Regex regex;
    ASSERT_EQ(regex.Compile("(a+)+$", options), StatusCode::Success);
    const std::string text = std::string(40, 'a') + "!";
    Strings results;
    EXPECT_EQ(regex.Match(text.data(), text.size(), results), StatusCode::ExternalFailure);
    ASSERT_FALSE(gRegexLines.empty());
    EXPECT_NE(gRegexLines.back().find("Failed to match regex (a+)+$, error -47"), std::string::npos)
        << gRegexLines.back();
    EXPECT_FALSE(Regex::IsFullMatch(text.c_str(), "(a+)+"));
  }
}

TEST(RegexFullMatchTest, WholeTextOnly) {
  struct Case {
    const char* text;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"localhost:8080", "^.*:\\d+$", true},
      {"host:80x", "^.*:\\d+$", false},
      {"abc\n", "abc", true},
      {"abc", "abc", true},
      {"xabc", "abc", false},
      // The group keeps an alternation from matching only a part of the text.
      {"ab", "a|b", false},
      {"a", "a|b", true},
      {"b", "a|b", true},
      {"a", "a(", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Regex::IsFullMatch(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
  EXPECT_FALSE(Regex::IsFullMatch(nullptr, "a"));
  EXPECT_FALSE(Regex::IsFullMatch("a", nullptr));
}

TEST(RegexErrorMessageTest, EngineTexts) {
  EXPECT_EQ(Regex::GetErrorMessage(0), "no error");
  EXPECT_EQ(Regex::GetErrorMessage(-1), "no match");
  EXPECT_FALSE(Regex::GetErrorMessage(-47).empty());
}

}  // namespace
