#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Buffer.h"
#include "Value.h"

using Value::Ptr;

namespace {

Ptr Str(const std::string& text) { return std::make_shared<Value::String>(text, false); }
Ptr U(uint64_t v) { return std::make_shared<Value::U64>(v); }
Ptr S(int64_t v) { return std::make_shared<Value::S64>(v); }
Ptr D(double v) { return std::make_shared<Value::Double>(v); }
Ptr B(bool v) { return std::make_shared<Value::Bool>(v); }
Ptr N() { return std::make_shared<Value::Null>(); }

}  // namespace

TEST(ValueConversion, NumbersToOtherNumbers) {
  struct Case {
    Ptr value;
    int32_t u64Status;
    uint64_t u64;
    int32_t s64Status;
    int64_t s64;
  };
  const Case cases[] = {
      {U(9223372036854775808ull), 0, 9223372036854775808ull, StatusCode::InvalidType, 0},
      {U(5), 0, 5, 0, 5},
      {S(-1), StatusCode::InvalidType, 0, 0, -1},
      {S(7), 0, 7, 0, 7},
      {D(3.0), 0, 3, 0, 3},
      {D(3.5), StatusCode::InvalidType, 0, StatusCode::InvalidType, 0},
      {D(-0.0), 0, 0, 0, 0},
      {D(-3.0), StatusCode::InvalidType, 0, 0, -3},
      {D(1e20), StatusCode::InvalidType, 0, StatusCode::InvalidType, 0},
      {D(18446744073709551616.0), StatusCode::InvalidType, 0, StatusCode::InvalidType, 0},
      {D(-9223372036854775808.0), StatusCode::InvalidType, 0, 0, INT64_MIN},
      {D(std::nan("")), StatusCode::InvalidType, 0, StatusCode::InvalidType, 0},
      {B(true), StatusCode::InvalidType, 0, StatusCode::InvalidType, 0},
      {N(), StatusCode::InvalidType, 0, StatusCode::InvalidType, 0},
      {std::make_shared<Value::Vector>(), StatusCode::InvalidType, 0, StatusCode::InvalidType, 0},
  };
  for (const Case& c : cases) {
    std::string text;
    c.value->GetString(text);
    uint64_t u = 77;
    int64_t s = 77;
    EXPECT_EQ(c.value->GetU64(u), c.u64Status) << text;
    EXPECT_EQ(u, c.u64Status == 0 ? c.u64 : 77) << text;
    EXPECT_EQ(c.value->GetS64(s), c.s64Status) << text;
    EXPECT_EQ(s, c.s64Status == 0 ? c.s64 : 77) << text;
  }
  double d = 0;
  ASSERT_EQ(U(9223372036854775808ull)->GetDouble(d), 0);
  EXPECT_EQ(d, 9.223372036854775808e18);
}

// Text read as a number must spell exactly that number: no sign wrap-around, no octal, no
// trailing garbage.
TEST(ValueConversion, StringsToNumbers) {
  struct Case {
    const char* text;
    int32_t u64Status;
    uint64_t u64;
    int32_t s64Status;
    int64_t s64;
    int32_t doubleStatus;
    double d;
  };
  const int32_t kBad = StatusCode::InvalidType;
  const Case cases[] = {
      {"12", 0, 12, 0, 12, 0, 12.0},
      {"0", 0, 0, 0, 0, 0, 0.0},
      {"0x1f", 0, 31, 0, 31, kBad, 0},
      {"0X10", 0, 16, 0, 16, kBad, 0},
      {"12.5", kBad, 0, kBad, 0, 0, 12.5},
      {"12.0", 0, 12, 0, 12, 0, 12.0},
      {".0", 0, 0, 0, 0, 0, 0.0},
      {".5", kBad, 0, kBad, 0, 0, 0.5},
      {"-1", kBad, 0, 0, -1, 0, -1.0},
      {"010", kBad, 0, kBad, 0, kBad, 0},
      {"08", kBad, 0, kBad, 0, kBad, 0},
      {"42abc", kBad, 0, kBad, 0, kBad, 0},
      {"1e5", kBad, 0, kBad, 0, kBad, 0},
      {" 5", kBad, 0, kBad, 0, kBad, 0},
      {"+5", kBad, 0, kBad, 0, kBad, 0},
      {"abc", kBad, 0, kBad, 0, kBad, 0},
      {"", kBad, 0, kBad, 0, kBad, 0},
      {"18446744073709551615", 0, UINT64_MAX, kBad, 0, 0, 18446744073709551615.0},
      {"-9223372036854775808", kBad, 0, 0, INT64_MIN, 0, -9223372036854775808.0},
      {"0x", kBad, 0, kBad, 0, kBad, 0},
      {"0x8000000000000000", 0, 0x8000000000000000ull, kBad, 0, kBad, 0},
  };
  for (const Case& c : cases) {
    Ptr value = Str(c.text);
    uint64_t u = 77;
    int64_t s = 77;
    double d = 77;
    EXPECT_EQ(value->GetU64(u), c.u64Status) << c.text;
    EXPECT_EQ(u, c.u64Status == 0 ? c.u64 : 77) << c.text;
    EXPECT_EQ(value->GetS64(s), c.s64Status) << c.text;
    EXPECT_EQ(s, c.s64Status == 0 ? c.s64 : 77) << c.text;
    EXPECT_EQ(value->GetDouble(d), c.doubleStatus) << c.text;
    EXPECT_EQ(d, c.doubleStatus == 0 ? c.d : 77) << c.text;
  }
}

TEST(ValueConversion, TextForms) {
  struct Case {
    Ptr value;
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {B(true), 0, "true"},
      {B(false), 0, "false"},
      {U(18446744073709551615ull), 0, "18446744073709551615"},
      {S(-42), 0, "-42"},
      {D(0.1), 0, "0.100000"},
      {D(-2.5), 0, "-2.500000"},
      {D(std::nan("")), 0, "nan"},
      {D(-INFINITY), 0, "-inf"},
      {Str("x y"), 0, "x y"},
      {N(), StatusCode::InvalidType, "keep"},
      {std::make_shared<Value::Vector>(), StatusCode::InvalidType, "keep"},
      {std::make_shared<Value::Map>(), StatusCode::InvalidType, "keep"},
  };
  for (const Case& c : cases) {
    std::string text = "keep";
    EXPECT_EQ(c.value->GetString(text), c.status) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(ValueConversion, BoolsAndBytes) {
  bool b = false;
  EXPECT_EQ(Str("true")->GetBool(b), 0);
  EXPECT_TRUE(b);
  EXPECT_EQ(Str("false")->GetBool(b), 0);
  EXPECT_FALSE(b);
  for (const char* bad : {"True", "1", "true ", ""}) {
    b = true;
    EXPECT_EQ(Str(bad)->GetBool(b), StatusCode::InvalidType) << bad;
    EXPECT_TRUE(b);
  }
  EXPECT_EQ(U(1)->GetBool(b), StatusCode::InvalidType);

  Buffer bytes;
  ASSERT_EQ(Str("YWJj")->GetBytes(bytes), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize()), "abc");
  bytes.Assign("old", 3);
  EXPECT_EQ(Str("YWJ")->GetBytes(bytes), StatusCode::InvalidType);
  EXPECT_EQ(bytes.GetSize(), 3u);
  EXPECT_EQ(U(1)->GetBytes(bytes), StatusCode::InvalidType);

  std::string text;
  Buffer ab("ab");
  Value::String::FromBytes(ab)->GetString(text);
  EXPECT_EQ(text, "YWI=");
  Value::String::FromBytes(Buffer())->GetString(text);
  EXPECT_EQ(text, "");
}

TEST(ValueCompare, AcrossKinds) {
  struct Case {
    Ptr a;
    Ptr b;
    int expected;
  };
  auto list = [](std::initializer_list<Ptr> items) {
    auto v = std::make_shared<Value::Vector>();
    for (const Ptr& item : items) v->Push(item);
    return v;
  };
  const Case cases[] = {
      {N(), N(), 0},
      {N(), B(false), -1},
      {B(true), B(true), 0},
      {B(true), Str("true"), 0},
      {B(true), U(1), -1},
      {U(5), S(5), 0},
      {U(5), Str("5"), 0},
      {Str("5"), U(5), 0},
      {S(-1), U(5), -1},
      {U(5), S(-1), -1},
      {U(4), U(5), -1},
      {U(6), U(5), 1},
      {D(1.5), D(1.5), 0},
      {D(std::nan("")), D(3), 0},
      {Str("abc"), Str("abd"), -1},
      {Str("ab"), Str("abc"), -1},
      {Str("b"), Str("a"), 1},
      {Str("x"), N(), -1},
      {list({}), std::make_shared<Value::Map>(), -1},
      {list({}), Str("x"), 1},
      {list({U(1), U(2)}), list({U(1), U(3)}), -1},
      {list({U(1)}), list({U(1), U(0)}), -1},
      {list({}), list({}), 0},
      {std::make_shared<Value::Map>(), Str("x"), 1},
  };
  int row = 0;
  for (const Case& c : cases) {
    int result = c.a->Compare(*c.b);
    int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
    EXPECT_EQ(sign, c.expected) << "row " << row;
    ++row;
  }
}

TEST(ValueVector, ElementAccessAndClone) {
  Value::Vector list;
  list.Push(N());
  list.Push(B(true));
  list.Push(Str("abc"));
  EXPECT_EQ(list.ByteSize(), 5u);

  Ptr out = U(9);
  Ptr before = out;
  EXPECT_EQ(list.GetAt(3, out), StatusCode::OutOfRange);
  EXPECT_EQ(out, before);
  ASSERT_EQ(list.GetAt(2, out), 0);
  EXPECT_EQ(out, list.Elements()[2]);
  std::string text;
  EXPECT_EQ(list.GetStringAt(1, text), 0);
  EXPECT_EQ(text, "true");
  EXPECT_EQ(list.GetStringAt(0, text), StatusCode::InvalidType);
  EXPECT_EQ(list.GetStringAt(3, text), StatusCode::OutOfRange);

  Value::Vector holder;
  Value::Map inner;
  inner.SetU64("k", 1);
  holder.PushMap(inner);
  Ptr copy = holder.Clone();
  auto& copyList = static_cast<Value::Vector&>(*copy);
  auto& copiedMap = static_cast<Value::Map&>(*copyList.Elements()[0]);
  EXPECT_NE(copyList.Elements()[0], holder.Elements()[0]);
  copiedMap.SetU64("k", 2);
  uint64_t k = 0;
  static_cast<Value::Map&>(*holder.Elements()[0]).GetU64("k", k);
  EXPECT_EQ(k, 1u);

  size_t capacity = list.Elements().capacity();
  list.Clear();
  EXPECT_EQ(list.Size(), 0u);
  EXPECT_EQ(list.Elements().capacity(), capacity);
}

TEST(ValueString, ViewIsReadInPlaceAndTakenOverByGetText) {
  auto holder = std::make_shared<const std::string>("0123456789tail");
  Value::TextView view{holder, holder->data(), 10};
  Ptr value = Value::String::CreateFromView(view, false);
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.length, 0u);
  EXPECT_EQ(view.owner, nullptr);
  auto& s = static_cast<Value::String&>(*value);
  EXPECT_TRUE(s.IsView());
  EXPECT_EQ(s.ByteSize(), 10u);
  std::string json;
  s.AppendJson(json);
  EXPECT_EQ(json, "\"0123456789\"");
  EXPECT_TRUE(s.IsView());
  EXPECT_EQ(holder.use_count(), 2);
  EXPECT_EQ(s.GetText(), "0123456789");
  EXPECT_FALSE(s.IsView());
  EXPECT_EQ(holder.use_count(), 1);
  EXPECT_EQ(s.ByteSize(), 10u);

  s.Clear();
  EXPECT_EQ(s.View(), "");
  EXPECT_TRUE(s.NeedsEscaping());
}

// A built string keeps a text of its own whatever its length, however it is stored: the
// caller's text may change or go right after the setter.
TEST(ValueString, SetTextsAreCopiesOfEachLength) {
  for (size_t length : {0, 1, 15, 16, 17, 100, 256, 257, 600}) {
    std::string source;
    for (size_t i = 0; i < length; ++i) source.push_back(static_cast<char>('a' + i % 26));
    const std::string expected = source;
    Value::Map map;
    ASSERT_EQ(map.SetString("k", source), 0);
    ASSERT_EQ(map.AppendString("l", source), 0);
    std::fill(source.begin(), source.end(), 'z');
    source.clear();
    source.shrink_to_fit();

    std::string text;
    EXPECT_EQ(map.GetString("k", text), 0);
    EXPECT_EQ(text, expected) << length;
    EXPECT_EQ(map.GetArrayString("l", 0, text), 0);
    EXPECT_EQ(text, expected) << length;

    auto& value = static_cast<Value::String&>(**map.Find("k"));
    EXPECT_EQ(value.ByteSize(), length);
    Ptr copy = value.Clone();
    EXPECT_EQ(copy->Compare(value), 0) << length;
    value.GetText() += "!";
    EXPECT_EQ(value.View(), expected + "!") << length;
    EXPECT_EQ(static_cast<Value::String&>(*copy).View(), expected) << length;
  }
}
