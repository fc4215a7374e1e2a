#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"
#include "StringLib.h"

namespace {

using namespace std::string_literals;

TEST(JsonEscapeTest, TableCountsAddedCharacters) {
  for (int c = 0; c < 256; ++c) {
    int expected = 0;
    if (c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x22 || c == 0x5C)
      expected = 1;
    else if (c < 0x20)
      expected = 5;
    EXPECT_EQ(StringLib::JsonEscapeLength[c], expected) << c;
  }
  EXPECT_EQ(StringLib::JsonEscapeAdded("plain text, longer than a word", 30), 0u);
  const std::string mixed = "a\"b\\c\x01 long enough to use the word scan\t\xc3\xa9\x7f/"s;
  EXPECT_EQ(StringLib::JsonEscapeAdded(mixed.data(), mixed.size()), 1u + 1u + 5u + 1u);
}

TEST(JsonEscapeTest, EscapeJsonForms) {
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"\x01\x22\x5c\x2f\xc3\xa9", "\\u0001\\\"\\\\/\xc3\xa9"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x1f\x0b\x7f"s, "\\u001f\\u000b\x7f"},
      {"\0x"s, "\\u0000x"},
      {"no escapes at all here", "no escapes at all here"},
      {"", ""},
      {"0123456789abcdef\"0123456789abcdef", "0123456789abcdef\\\"0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "junk";
    const size_t added = StringLib::JsonEscapeAdded(c.text.data(), c.text.size());
    ASSERT_EQ(StringLib::EscapeJson(c.text.data(), c.text.size(), added, out), 0);
    EXPECT_EQ(out, c.escaped);
    EXPECT_EQ(c.text.size() + added, c.escaped.size());
    std::string viaString;
    ASSERT_EQ(StringLib::EscapeJsonString(c.text, viaString), 0);
    EXPECT_EQ(viaString, c.escaped);
    std::string appended = "x:";
    StringLib::AppendJsonEscaped(appended, c.text.data(), c.text.size(), true);
    EXPECT_EQ(appended, "x:\"" + c.escaped + "\"");
  }
}

TEST(JsonEscapeTest, EdgeArguments) {
  std::string out = "keep";
  EXPECT_EQ(StringLib::EscapeJson(nullptr, 1, 0, out), StatusCode::InvalidParameter);
  EXPECT_EQ(StringLib::EscapeJson(out.data(), out.size(), 0, out), StatusCode::InvalidParameter);
  EXPECT_EQ(out, "keep");

  std::string appended;
  StringLib::AppendJsonEscaped(appended, "", 0, true);
  EXPECT_EQ(appended, "\"\"");
  appended.clear();
  StringLib::AppendJsonEscaped(appended, nullptr, 3, true);
  EXPECT_EQ(appended, "\"\"");
  appended.clear();
  StringLib::AppendJsonEscaped(appended, "a\"b", 3, false);
  EXPECT_EQ(appended, "\"a\"b\"");
}

TEST(HexEncodeTest, LowerCaseHighHalfFirst) {
  std::string out = "old";
  ASSERT_EQ(StringLib::HexEncode("\x00\xab\xff", 3, out), 0);
  EXPECT_EQ(out, "00abff");
  ASSERT_EQ(StringLib::HexEncode("", 0, out), 0);
  EXPECT_EQ(out, "");
  out = "old";
  EXPECT_EQ(StringLib::HexEncode(nullptr, 3, out), StatusCode::InvalidParameter);
  EXPECT_EQ(out, "old");
}

TEST(Utf8RepairTest, SanitizeReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xc3\x41", "?A"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\x80", "?"},
      {"\xff", "?"},
      {"ok \xe2\x82\xac \xf0\x9f\x98\x80", "ok \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Overlongs, surrogates and values past U+10FFFF are invalid too.
      {"\xc0\xaf", "??"},
      {"\xe0\x80\xaf", "???"},
      {"\xed\xa0\x80x", "???x"},
      {"\xf4\x90\x80\x80", "????"},
      {"tail cut \xe2\x82", "tail cut ??"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string s = c.in;
    StringLib::SanitizeUtf8(s);
    EXPECT_EQ(s, c.out);
  }
}

TEST(Utf8RepairTest, SanitizeForJsonFlags) {
  struct Case {
    std::string in;
    std::string out;
    bool replaced;
    bool needsEscaping;
  } cases[] = {
      {"a\xff" "b", "a\\xffb", true, true},
      {"plain", "plain", false, false},
      {"tab\there", "tab\there", false, true},
      {"caf\xc3\xa9", "caf\xc3\xa9", false, false},
      {"caf\xc3\xa9 \"quoted\"", "caf\xc3\xa9 \"quoted\"", false, true},
      {"\xc0\x80", "\\xc0\\x80", true, true},
      {"\xed\xb0\x80", "\\xed\\xb0\\x80", true, true},
      {"0123456789abcdef\xe2\x82\xac" "0123456789abcdef\xfe", "0123456789abcdef\xe2\x82\xac"
       "0123456789abcdef\\xfe", true, true},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out = "junk";
    bool replaced = !c.replaced;
    bool needsEscaping = !c.needsEscaping;
    ASSERT_EQ(StringLib::SanitizeUtf8ForJson(c.in.data(), c.in.size(), out, replaced,
                                             needsEscaping),
              0);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_EQ(needsEscaping, c.needsEscaping);
  }
  std::string out;
  bool replaced = true;
  bool needsEscaping = true;
  EXPECT_EQ(StringLib::SanitizeUtf8ForJson(nullptr, 0, out, replaced, needsEscaping),
            StatusCode::InvalidParameter);
  EXPECT_FALSE(needsEscaping);
}

TEST(Utf8RepairTest, RepairedTextWritesAsValidJson) {
  std::string stored;
  bool replaced = false;
  bool needsEscaping = false;
  ASSERT_EQ(StringLib::SanitizeUtf8ForJson("a\xff", 2, stored, replaced, needsEscaping), 0);
  std::string json;
  StringLib::AppendJsonEscaped(json, stored.data(), stored.size(), needsEscaping);
  EXPECT_EQ(json, "\"a\\\\xff\"");
}

TEST(WildcardTest, TranslatesToAnchoredRegex) {
  struct Case {
    std::string pattern;
    std::string regex;
  } cases[] = {
      {"*.log", "^([\r\n]|.)*\\.log$"},
      {"a?b", "^a([\r\n]|.)b$"},
      {"x[1]", "^x\\[1]$"},
      {"/usr/{a}(b)+c|d^e$\\", "^\\/usr\\/\\{a}\\(b\\)\\+c\\|d\\^e\\$\\\\$"},
      {"", "^$"},
  };
  LogCapture log({LogDebug});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(StringLib::WildcardToRegex(c.pattern), c.regex);
  }
  EXPECT_EQ(log.Count("Converted wildcard pattern [*.log] to regex pattern [^("), 1u);
}

}  // namespace
