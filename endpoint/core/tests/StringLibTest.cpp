#include "StringLib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

using Strings = std::vector<std::string>;

TEST(FormatTest, ShortAndLongTexts) {
  for (size_t length : {0u, 1u, 31u, 32u, 33u, 1000u}) {
    const std::string expected(length, 'x');
    std::string out = "previous";
    EXPECT_EQ(StringLib::Format(out, "%s", expected.c_str()), 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(StringLib::FormatToString("%s", expected.c_str()), expected);
    char* text = StringLib::FormatNew("%s", expected.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), expected);
    free(text);
  }
  EXPECT_EQ(StringLib::FormatToString("%d-%s-%.2f", 42, "a", 1.5), "42-a-1.50");
}

TEST(SplitTest, PiecesAndFailures) {
  struct Case {
    std::string text;
    int32_t status;
    Strings pieces;
  } cases[] = {
      {"a,b", 0, {"a", "b"}},
      {"a,,b,", 0, {"a", "b"}},
      {",a,,b,", 0, {"a", "b"}},
      {",", 0, {}},
      {"abc", StatusCode::InvalidFormat, {"untouched"}},
      {"", StatusCode::InvalidInput, {"untouched"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Strings pieces = {"untouched"};
    EXPECT_EQ(StringLib::Split(c.text, ',', pieces), c.status);
    EXPECT_EQ(pieces, c.pieces);
  }
  Strings pieces = {"old"};
  EXPECT_EQ(StringLib::SplitIfContains("abc", ',', pieces), 0);
  EXPECT_EQ(pieces, Strings{"abc"});
  EXPECT_EQ(StringLib::SplitIfContains("", ',', pieces), 0);
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(StringLib::SplitIfContains("x,y", ',', pieces), 0);
  EXPECT_EQ(pieces, (Strings{"x", "y"}));
}

TEST(TokenizerTest, TokensUntilNull) {
  struct Case {
    const char* text;
    const char* delimiter;
    Strings tokens;
  } cases[] = {
      {"a=1,b=2", ",", {"a=1", "b=2"}},
      {"a,", ",", {"a", ""}},
      {"", ",", {""}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"a..b", ".", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StringLib::Tokenizer tokens(c.text);
    Strings seen;
    for (int i = 0; i < 10; ++i) {
      const char* token =
          std::string(c.delimiter) == "." ? tokens.NextAtDot() : tokens.Next(c.delimiter);
      if (token == nullptr) break;
      seen.emplace_back(token);
    }
    EXPECT_EQ(seen, c.tokens);
  }
  StringLib::Tokenizer missing(nullptr);
  EXPECT_EQ(missing.Next(","), nullptr);
  StringLib::Tokenizer noDelimiter("a,b");
  EXPECT_STREQ(noDelimiter.Next(""), "a,b");
  EXPECT_STREQ(noDelimiter.Next(","), "a");
}

TEST(CompareTest, PrefixSuffixCase) {
  EXPECT_TRUE(StringLib::StartsWith("abcdef", 6, "abc", 3));
  EXPECT_FALSE(StringLib::StartsWith("ab", 2, "abc", 3));
  EXPECT_FALSE(StringLib::StartsWith("abc", 3, "", 0));
  EXPECT_FALSE(StringLib::StartsWith(nullptr, 3, "a", 1));
  EXPECT_TRUE(StringLib::EndsWith("file.log", ".log"));
  EXPECT_TRUE(StringLib::EndsWith("file.log", ""));
  EXPECT_FALSE(StringLib::EndsWith("log", "x.log"));
  EXPECT_TRUE(StringLib::EqualsIgnoreCase("HeLLo", "hello"));
  EXPECT_FALSE(StringLib::EqualsIgnoreCase("hello", "hell"));
  EXPECT_FALSE(StringLib::EqualsIgnoreCase("\xc3\x84", "\xc3\xa4"));
  std::string s = "MiXeD 123 \xc3\x84";
  StringLib::ToLowerInPlace(s);
  EXPECT_EQ(s, "mixed 123 \xc3\x84");
}

TEST(TrimTest, EndsAndOptionalFront) {
  struct Case {
    std::string text;
    bool leading;
    std::string trimmed;
  } cases[] = {
      {"  a b \t\r\n", false, "  a b"},
      {"  a b \t\r\n", true, "a b"},
      {" \t\r\n", true, ""},
      {" \t\r\n", false, ""},
      {"", true, ""},
      {"x", true, "x"},
      {"\vx\v", true, "\vx\v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buffer = c.text;
    ASSERT_EQ(StringLib::Trim(buffer.data(), c.leading), 0);
    EXPECT_EQ(std::string(buffer.c_str()), c.trimmed);
  }
  EXPECT_EQ(StringLib::Trim(nullptr, true), StatusCode::InvalidParameter);
}

TEST(ParseNumberTest, DecimalAndHex) {
  struct Case {
    std::string text;
    int32_t u16Status;
    uint16_t u16;
    int32_t s32Status;
    int32_t s32;
    int32_t hexStatus;
    uint32_t hex;
  } cases[] = {
      {"65535", 0, 65535, 0, 65535, 0, 0x65535},
      {"65536", StatusCode::Overflow, 0, 0, 65536, 0, 0x65536},
      {"080", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0, 0, 0x80},
      {"+8", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"-2147483648", StatusCode::InvalidInput, 0, 0, INT32_MIN, StatusCode::InvalidInput, 0},
      {"2147483648", StatusCode::Overflow, 0, StatusCode::Overflow, 0, StatusCode::Overflow, 0},
      {"-012", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"0100007F", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0, 0, 0x0100007f},
      {"1ffffffff", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0, StatusCode::Overflow, 0},
      {"00000000ffffffff", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0, 0, 0xffffffff},
      {"12g4", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"", StatusCode::InvalidParameter, 0, StatusCode::InvalidParameter, 0,
       StatusCode::InvalidParameter, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t u16 = 7;
    EXPECT_EQ(StringLib::ParseUInt16(c.text.data(), c.text.size(), &u16), c.u16Status);
    EXPECT_EQ(u16, c.u16Status == 0 ? c.u16 : 7);
    int32_t s32 = 7;
    EXPECT_EQ(StringLib::ParseInt32(c.text.data(), c.text.size(), &s32), c.s32Status);
    EXPECT_EQ(s32, c.s32Status == 0 ? c.s32 : 7);
    uint32_t hex = 7;
    EXPECT_EQ(StringLib::ParseHexUInt32(c.text.data(), c.text.size(), &hex), c.hexStatus);
    EXPECT_EQ(hex, c.hexStatus == 0 ? c.hex : 7u);
  }
  EXPECT_EQ(StringLib::ParseInt32("1", 1, nullptr), StatusCode::InvalidParameter);
}

TEST(ParseAddressTest, IPv4) {
  struct Case {
    std::string text;
    int32_t status;
    const char* dotted;
  } cases[] = {
      {"10.0.0.1", 0, "10.0.0.1"},
      {"0.0.0.0", 0, "0.0.0.0"},
      {"255.255.255.255", 0, "255.255.255.255"},
      {"10.00.0.1", StatusCode::NotFound, nullptr},
      {"01.0.0.1", StatusCode::NotFound, nullptr},
      {"10.0.0", StatusCode::NotFound, nullptr},
      {"10.0.0.1.", StatusCode::NotFound, nullptr},
      {"10.0.0.1.2", StatusCode::NotFound, nullptr},
      {"a.b.c.d", StatusCode::NotFound, nullptr},
      {" 10.0.0.1", StatusCode::NotFound, nullptr},
      {"", StatusCode::NotFound, nullptr},
      {"256.1.1.1", StatusCode::InvalidInput, nullptr},
      {"1111.1.1.1", StatusCode::InvalidInput, nullptr},
      {"100.100.100.100", 0, "100.100.100.100"},
      {"1000.100.100.10", StatusCode::InvalidInput, nullptr},
      {"1000.100.100.100", StatusCode::InvalidInput, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0xAAAAAAAA;
    EXPECT_EQ(StringLib::ParseIPv4(c.text.data(), c.text.size(), &address), c.status);
    if (c.dotted != nullptr) {
      in_addr expected{};
      inet_pton(AF_INET, c.dotted, &expected);
      EXPECT_EQ(address, expected.s_addr);
      char back[16];
      ASSERT_EQ(StringLib::Ipv4ToString(address, back, sizeof back), 0);
      EXPECT_STREQ(back, c.dotted);
    } else {
      EXPECT_EQ(address, 0xAAAAAAAAu);
    }
  }
  char small[15];
  EXPECT_EQ(StringLib::Ipv4ToString(0, small, sizeof small), StatusCode::InvalidParameter);
  EXPECT_EQ(StringLib::Ipv4ToString(0, nullptr, 16), StatusCode::InvalidParameter);
}

TEST(ParseAddressTest, IPv6) {
  uint8_t address[16] = {};
  ASSERT_EQ(StringLib::ParseIPv6("::1", 3, address), 0);
  EXPECT_EQ(address[15], 1);
  EXPECT_EQ(address[0], 0);
  const std::string full = "2001:0db8:0000:0000:0000:ff00:0042:8329";
  ASSERT_EQ(full.size(), 39u);
  ASSERT_EQ(StringLib::ParseIPv6(full.data(), full.size(), address), 0);
  EXPECT_EQ(address[0], 0x20);
  EXPECT_EQ(address[1], 0x01);
  EXPECT_EQ(address[15], 0x29);
  const std::string tooLong = full + "0";
  EXPECT_EQ(StringLib::ParseIPv6(tooLong.data(), tooLong.size(), address),
            StatusCode::InvalidInput);
  EXPECT_EQ(StringLib::ParseIPv6("1:::2", 5, address), StatusCode::ExternalFailure);
  EXPECT_EQ(StringLib::ParseIPv6(nullptr, 0, address), StatusCode::InvalidParameter);
}

TEST(ShellWordTest, ExpandWordKeepsToOneWord) {
  LogCapture log({LogError});
  setenv("STRINGLIB_TEST_DIR", "/opt/x", 1);
  std::string out = "old";
  EXPECT_EQ(StringLib::ExpandWord("$STRINGLIB_TEST_DIR/bin", out), 0);
  EXPECT_EQ(out, "/opt/x/bin");
  EXPECT_EQ(StringLib::ExpandWord("a b", out), StatusCode::InvalidParameter);
  EXPECT_EQ(log.Count("wordexp failed to expand : a b"), 1u);
  EXPECT_EQ(StringLib::ExpandWord("$(id)", out), StatusCode::InvalidParameter);
  EXPECT_EQ(StringLib::ExpandWord("$STRINGLIB_TEST_UNSET_VARIABLE", out),
            StatusCode::InvalidParameter);
  EXPECT_EQ(StringLib::ExpandWord("", out), StatusCode::InvalidParameter);
  EXPECT_EQ(out, "/opt/x/bin");
}

TEST(ShellWordTest, SplitWordsQuotesWithoutExpanding) {
  struct Case {
    std::string text;
    int32_t status;
    Strings words;
  } cases[] = {
      {"-a 'b c'", 0, {"-a", "b c"}},
      {"  one\ttwo  ", 0, {"one", "two"}},
      {"$HOME ~/x *.log", 0, {"$HOME", "~/x", "*.log"}},
      {"\"a $USER \\\"q\\\" \\x\"", 0, {"a $USER \"q\" \\x"}},
      {"'' \"\"", 0, {"", ""}},
      {"a\\ b c\\\\", 0, {"a b", "c\\"}},
      {"it's'  'here", StatusCode::InvalidParameter, {"untouched"}},
      {"pre'fix'\"ed\"", 0, {"prefixed"}},
      {"'$(id)' \"`x`\"", StatusCode::InvalidParameter, {"untouched"}},
      {"'$(id)' x", 0, {"$(id)", "x"}},
      {"a $(id)", StatusCode::InvalidParameter, {"untouched"}},
      {"a `id`", StatusCode::InvalidParameter, {"untouched"}},
      {"a; rm -rf /", StatusCode::InvalidParameter, {"untouched"}},
      {"a | b", StatusCode::InvalidParameter, {"untouched"}},
      {"a > f", StatusCode::InvalidParameter, {"untouched"}},
      {"'open", StatusCode::InvalidParameter, {"untouched"}},
      {"\"open", StatusCode::InvalidParameter, {"untouched"}},
      {"trailing\\", StatusCode::InvalidParameter, {"untouched"}},
      {"a\nb", StatusCode::InvalidParameter, {"untouched"}},
      {"a\\\nb", 0, {"ab"}},
      {"'a|b;c'", 0, {"a|b;c"}},
      {"", 0, {}},
  };
  LogCapture log({LogError});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Strings words = {"untouched"};
    EXPECT_EQ(StringLib::SplitWords(c.text, words), c.status);
    EXPECT_EQ(words, c.words);
  }
  EXPECT_EQ(log.Count("id"), 0u);
}

}  // namespace
