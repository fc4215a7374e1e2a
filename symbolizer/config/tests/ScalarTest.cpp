#include <gtest/gtest.h>

#include <cmath>

#include "Internal.h"
#include "Render.h"
#include "Types.h"

using namespace kelvara;

namespace {

template <class T>
struct Box1 {
  T V{};
};
template <class T>
void kelvara_describe(RecordBuilder<Box1<T>>& b) {
  b.field("V", &Box1<T>::V, R"(config:"v")");
}

template <class T>
Err Into(const std::string& yaml, T& out, const OptionList& opts = {PathSep(".")}) {
  Box1<T> b;
  Err e = Unpack(Yaml(yaml, opts), &b, opts);
  if (!e) out = b.V;
  return e;
}

struct TextTag {};
using Name = Distinct<TextTag, std::string>;

TEST(ScalarTest, IntegerRanges) {
  struct Case {
    const char* yaml;
    Err reason;  // null: ok
    const char* kind;
  } cases[] = {
      {"v: 127", nullptr, "int"},
      {"v: -128", nullptr, "int"},
      {"v: 128", ReasonIntegerOverflow, "int"},
      {"v: -129", ReasonIntegerOverflow, "int"},
      {"v: abc", nullptr, "int"},  // reader syntax error, checked below
      {"v: true", ReasonTypeMismatch, "int"},
      {"v: 3.9", nullptr, "int"},
  };
  for (const auto& c : cases) {
    int8_t v = 0;
    Err e = Into(c.yaml, v);
    if (std::string(c.yaml) == "v: abc") {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Text(), "can not convert 'string' into 'int' accessing 'v'");
      continue;
    }
    if (!c.reason) {
      EXPECT_FALSE(e) << c.yaml << ": " << e->Text();
      continue;
    }
    ASSERT_TRUE(e) << c.yaml;
    EXPECT_EQ(AsError(e)->Reason(), c.reason) << c.yaml;
    EXPECT_NE(e->Text().find(std::string("into '") + c.kind + "'"), std::string::npos);
  }
  int8_t v = 0;
  ASSERT_FALSE(Into("v: 3.9", v));
  EXPECT_EQ(v, 3);

  uint8_t u = 0;
  Err e = Into("v: -1", u);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonNegativeValue);
  EXPECT_EQ(e->Text(), "can not convert 'int' into 'uint' accessing 'v'");
  e = Into("v: 256", u);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonIntegerOverflow);
  ASSERT_FALSE(Into("v: 255", u));
  EXPECT_EQ(u, 255);
  uint64_t big = 0;
  ASSERT_FALSE(Into("v: 18446744073709551615", big));
  EXPECT_EQ(big, UINT64_MAX);
  int64_t s = 0;
  e = Into("v: 9223372036854775808", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonIntegerOverflow);
}

TEST(ScalarTest, Floats) {
  float f = 0;
  Err e = Into("v: 1e39", f);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonIntegerOverflow);
  EXPECT_NE(e->Text().find("into 'float'"), std::string::npos);
  ASSERT_FALSE(Into("v: .inf", f));
  EXPECT_TRUE(std::isinf(f));
  ASSERT_FALSE(Into("v: 3", f));
  EXPECT_EQ(f, 3.0f);
  double d = 0;
  ASSERT_FALSE(Into("v: 1e300", d));
  EXPECT_EQ(d, 1e300);
  e = Into("v: {a: 1}", d);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "can not convert 'object' into 'float' accessing 'v'");
}

TEST(ScalarTest, TextsAndBooleans) {
  std::string s;
  ASSERT_FALSE(Into("v: 5", s));
  EXPECT_EQ(s, "5");
  ASSERT_FALSE(Into("v: 2.5", s));
  EXPECT_EQ(s, "2.5");
  Name n;
  ASSERT_FALSE(Into("v: svc", n));
  EXPECT_EQ(n.value, "svc");
  bool b = false;
  ASSERT_FALSE(Into("v: \"true\"", b));
  EXPECT_TRUE(b);
  Err e = Into("v: 1", b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text(), "can not convert 'uint' into 'bool' accessing 'v'");
  e = Into("v: [1]", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Reason(), ReasonTypeMismatch);
}

TEST(ScalarTest, Durations) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* yaml;
    bool ok;
    nanoseconds want;
  } cases[] = {
      {"v: 30", true, std::chrono::seconds(30)},
      {"v: 1.5", true, std::chrono::milliseconds(1500)},
      {"v: 1h30m", true, std::chrono::seconds(5400)},
      {"v: -1.5h", true, -std::chrono::seconds(5400)},
      {"v: \"30\"", false, {}},
      {"v: \"\"", false, {}},
      {"v: 3x", false, {}},
  };
  for (const auto& c : cases) {
    nanoseconds d{};
    Err e = Into(c.yaml, d);
    EXPECT_EQ(!e, c.ok) << c.yaml;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.yaml;
    }
  }
  nanoseconds d{};
  Err e = Into("num: 30\nv: ${num}", d, {PathSep("."), doVarExp});
  ASSERT_TRUE(e);
  EXPECT_NE(e->Text().find("accessing 'v'"), std::string::npos) << e->Text();
  e = Into("num: 30s\nv: ${num}", d, {PathSep("."), doVarExp});
  EXPECT_FALSE(e);
  EXPECT_EQ(d, std::chrono::seconds(30));
}

TEST(ScalarTest, RegularExpressions) {
  Regexp re;
  ASSERT_FALSE(Into("v: '^a+b$'", re));
  EXPECT_TRUE(re.MatchString("aab"));
  EXPECT_FALSE(re.MatchString("b"));
  Err e = Into("v: 'a(b'", re);
  ASSERT_TRUE(e);
  EXPECT_NE(e->Text().find("Failed to compile regular expression with"), std::string::npos) << e->Text();
  EXPECT_NE(e->Text().find("accessing 'v'"), std::string::npos);
}

TEST(ScalarTest, NullElements) {
  std::vector<int64_t> l;
  ASSERT_FALSE(Into("v: [1, null, 3]", l));
  EXPECT_EQ(l, (std::vector<int64_t>{1, 0, 3}));
  std::vector<std::shared_ptr<int64_t>> p;
  ASSERT_FALSE(Into("v: [5]", p));
  ASSERT_EQ(p.size(), 1u);
  ASSERT_TRUE(p[0]);
  EXPECT_EQ(*p[0], 5);
}

}  // namespace
