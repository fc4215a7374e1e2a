#include <gtest/gtest.h>

#include <cmath>

#include "Strconv.h"

using namespace kelvara;
using namespace kelvara::strconv;

namespace {

enum Outcome { Ok, Syntax, Range };

Outcome Classify(const Err& e) { return !e ? Ok : IsRangeError(e) ? Range : Syntax; }

TEST(StrconvTest, SignedIntegers) {
  struct Case {
    const char* text;
    Outcome outcome;
    int64_t value;
  } cases[] = {
      {"010", Ok, 8},          {"0x1F", Ok, 31},   {"0b101", Ok, 5},     {"1_000", Ok, 1000},
      {"0o17", Ok, 15},        {"-12", Ok, -12},   {"+7", Ok, 7},        {"0x_1f", Ok, 31},
      {"08", Syntax, 0},       {"1__0", Syntax, 0}, {"_1", Syntax, 0},   {"1_", Syntax, 0},
      {" 1", Syntax, 0},       {"", Syntax, 0},    {"0x", Syntax, 0},    {"1e3", Syntax, 0},
      {"9223372036854775808", Range, 0},           {"-9223372036854775808", Ok, INT64_MIN},
      {"9223372036854775807", Ok, INT64_MAX},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    Err e = ParseInt(c.text, v);
    EXPECT_EQ(Classify(e), c.outcome) << c.text;
    if (c.outcome == Ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    if (e) {
      EXPECT_NE(e->Text().find(std::string("\"") + c.text + "\""), std::string::npos) << e->Text();
    }
  }
}

TEST(StrconvTest, UnsignedIntegers) {
  struct Case {
    const char* text;
    Outcome outcome;
    uint64_t value;
  } cases[] = {
      {"9223372036854775808", Ok, 9223372036854775808ULL},
      {"18446744073709551615", Ok, UINT64_MAX},
      {"18446744073709551616", Range, 0},
      {"-1", Syntax, 0},
      {"+1", Syntax, 0},
      {"0xff", Ok, 255},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(Classify(ParseUint(c.text, v)), c.outcome) << c.text;
    if (c.outcome == Ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(StrconvTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool b = false;
    EXPECT_FALSE(ParseBool(t, b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_FALSE(ParseBool(t, b)) << t;
    EXPECT_FALSE(b) << t;
  }
  for (const char* t : {"yes", "on", "true ", "tRUE", ""}) {
    bool b = false;
    EXPECT_TRUE(ParseBool(t, b)) << t;
  }
}

TEST(StrconvTest, Floats) {
  struct Case {
    const char* text;
    Outcome outcome;
    double value;
  } cases[] = {
      {"1.5", Ok, 1.5},      {"-2e3", Ok, -2000},  {"1_000.5", Ok, 1000.5}, {"0x1p4", Ok, 16},
      {".5", Ok, 0.5},       {"5.", Ok, 5},        {"inf", Ok, INFINITY},   {"-Infinity", Ok, -INFINITY},
      {"1e400", Range, 0},   {"0x10", Syntax, 0},  {"1e", Syntax, 0},      {"abc", Syntax, 0},
      {"1__0", Syntax, 0},   {" 1", Syntax, 0},    {"+nan", Syntax, 0},    {"1e-400", Ok, 0},
  };
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_EQ(Classify(ParseFloat(c.text, v)), c.outcome) << c.text;
    if (c.outcome == Ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  double v = 0;
  EXPECT_FALSE(ParseFloat("NaN", v));
  EXPECT_TRUE(std::isnan(v));
}

TEST(StrconvTest, FloatText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},           {3.0, "3"},          {123456.0, "123456"},   {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-0.25, "-0.25"},
      {INFINITY, "+Inf"},     {-INFINITY, "-Inf"}, {NAN, "NaN"},           {0.1, "0.1"},
      {1e100, "1e+100"},      {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text);
}

TEST(StrconvTest, Durations) {
  struct Case {
    const char* text;
    bool ok;
    int64_t nanos;
  } cases[] = {
      {"300ms", true, 300000000},         {"1h30m", true, 5400000000000},
      {"-1.5h", true, -5400000000000},    {"2h45m30.5s", true, 9930500000000},
      {"0", true, 0},                     {"1us", true, 1000},
      {"1\xC2\xB5s", true, 1000},         {"1\xCE\xBCs", true, 1000},
      {".5s", true, 500000000},           {"30", false, 0},
      {"", false, 0},                     {"3x", false, 0},
      {"1 s", false, 0},                  {"10000000000h", false, 0},
  };
  for (const auto& c : cases) {
    int64_t n = 0;
    Err e = ParseDuration(c.text, n);
    EXPECT_EQ(!e, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.nanos) << c.text;
    }
    if (e) {
      EXPECT_NE(e->Text().find(std::string("\"") + c.text + "\""), std::string::npos) << e->Text();
    }
  }
}

TEST(StrconvTest, DurationText) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {90000000000, "1m30s"},  {3600000000000, "1h0m0s"}, {1500000000, "1.5s"},
      {1500000, "1.5ms"},      {100, "100ns"},            {0, "0s"},
      {-2000, "-2\xC2\xB5s"},  {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.nanos), c.text);
}

}  // namespace
