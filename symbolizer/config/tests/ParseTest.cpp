#include <gtest/gtest.h>

#include <cmath>

#include "Parse.h"

using namespace kelvara;
using kelvara::parse::ValueWithConfig;

namespace {

Any L(Any::List l) { return Any(std::move(l)); }
Any D(Any::Dict d) { return Any(std::move(d)); }
Any S(const char* s) { return Any(std::string(s)); }

TEST(ParseTest, Values) {
  struct Case {
    std::string text;
    Any want;
  } cases[] = {
      {"", Any()},
      {"   ", Any()},
      {"null", Any()},
      {"NULL", S("NULL")},
      {"1", Any(uint64_t(1))},
      {"-1", Any(int64_t(-1))},
      {"+1", Any(int64_t(1))},
      {"0x10", Any(uint64_t(16))},
      {"010", Any(uint64_t(8))},
      {"08", Any(8.0)},
      {"1_000", Any(uint64_t(1000))},
      {"1e3", Any(1000.0)},
      {"18446744073709551616", Any(18446744073709551616.0)},
      {"true", Any(true)},
      {"T", Any(true)},
      {"on", Any(true)},
      {"ON", Any(true)},
      {"OFF", Any(false)},
      {"yes", S("yes")},
      {"On", S("On")},
      {"a b", S("a b")},
      {"a,b", L({S("a"), S("b")})},
      {"a,", L({S("a"), Any()})},
      {"[1, 'x', \"y\"]", L({Any(uint64_t(1)), S("x"), S("y")})},
      {"[ 'x' ]", L({S("x")})},
      {"[1 2]", L({S("1 2")})},
      {"[1,]", L({Any(uint64_t(1))})},
      {"[]", Any()},
      {"{}", Any()},
      {"{a: 1, b: [x, y]}", D({{"a", Any(uint64_t(1))}, {"b", L({S("x"), S("y")})}})},
      {"{'k': v, \"q\":w}", D({{"k", S("v")}, {"q", S("w")}})},
      {"{a.b c: 1}", D({{"a.b c", Any(uint64_t(1))}})},
      {"{a: 1, a: 2}", D({{"a", Any(uint64_t(2))}})},
      {"\"a\\\"b\"", S("a\"b")},
      {"\"1\"", S("1")},
      {"\"\\u00e9\\x41\\101\\t\"", S("\xC3\xA9" "AA\t")},
      {"'raw\\n'", S("raw\\n")},
      {" \t1\n", Any(uint64_t(1))},
  };
  for (const auto& c : cases) {
    Any got;
    Err e = parse::Value(c.text, got);
    ASSERT_FALSE(e) << c.text << ": " << e->Text();
    EXPECT_TRUE(got == c.want) << c.text;
  }
  Any nan;
  ASSERT_FALSE(parse::Value("nan", nan));
  EXPECT_TRUE(std::isnan(std::get<double>(nan.v)));
}

TEST(ParseTest, Failures) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {",a", "unexpected ',' when parsing ',a'"},
      {"[1,", "array closing ']' missing when parsing '[1,'"},
      {"[1", "array closing ']' missing when parsing '[1'"},
      {"[\"a\" 1]", "array expected ',' or ']' when parsing '[\"a\" 1]'"},
      {"{a:1,", "expected key when parsing '{a:1,'"},
      {"{a: 'x' }", "dictionary expected ',' or '}' when parsing '{a: 'x' }'"},
      {"{a}", "expected ':' when parsing '{a}'"},
      {"{:1}", "unexpected ':' when parsing '{:1}'"},
      {"{a:}", "unexpected '}' when parsing '{a:}'"},
      {"{a:1", "dictionary expected ',' or '}' when parsing '{a:1'"},
      {"\"abc", "Missing \" to close string  when parsing '\"abc'"},
      {"'abc", "missing ' to close string when parsing ''abc'"},
      {"\"a\\qb\"", "invalid syntax when parsing '\"a\\qb\"'"},
      {"\"\\'\"", "invalid syntax when parsing '\"\\'\"'"},
      {"\"\\ud800\"", "invalid syntax when parsing '\"\\ud800\"'"},
      {"\"a\"b", "expected ',' when parsing '\"a\"b'"},
  };
  for (const auto& c : cases) {
    Any got;
    Err e = parse::Value(c.text, got);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->Text(), c.message);
  }
}

TEST(ParseTest, Settings) {
  Any got;
  parse::Config ignore = parse::ParseDefaults;
  ignore.IgnoreCommas = true;
  ASSERT_FALSE(ValueWithConfig("a,b", ignore, got));
  EXPECT_TRUE(got == S("a,b"));

  ASSERT_FALSE(ValueWithConfig("{a:1}", parse::ParseEnvDefaults, got));
  EXPECT_TRUE(got == S("{a:1}"));

  parse::Config noQuotes = parse::ParseDefaults;
  noQuotes.StringDQuote = false;
  ASSERT_FALSE(ValueWithConfig("\"1\"", noQuotes, got));
  EXPECT_TRUE(got == S("\"1\""));

  parse::Config bad = parse::ParseDefaults;
  bad.Array = false;
  Err e = ValueWithConfig("1", bad, got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "cfg.Array cannot be disabled when cfg.Object is enabled");
}

TEST(ParseTest, NestingIsBounded) {
  Any got;
  EXPECT_TRUE(parse::Value(std::string(100000, '['), got));
  EXPECT_FALSE(parse::Value(std::string(50, '[') + "1" + std::string(50, ']'), got));
}

}  // namespace
