#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "Buffer.h"
#include "Value.h"

namespace {

std::string Json(const Value::Base& value) {
  std::string out;
  EXPECT_EQ(value.AppendJson(out), 0);
  return out;
}

// A value whose writer fails, to see how the failure travels up.
class Failing final : public Value::Base {
 public:
  Failing() : Base(Value::Type::Null) {}
  Value::Ptr Clone() const override { return std::make_shared<Failing>(); }
  StatusCode Clear() override { return StatusCode::Success; }
  int Compare(const Base&) const override { return 0; }
  StatusCode Pack(msgpack_packer*) const override { return StatusCode::ExternalFailure; }
  StatusCode AppendJson(std::string& out) const override {
    out += "partial";
    return StatusCode::UnexpectedFailure;
  }
  uint64_t ByteSize() const override { return 0; }
};

}  // namespace

TEST(JsonWriter, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {3.0, "3.0"},
      {2.5, "2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-42.0, "-42.0"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {999999999999999.0, "999999999999999.0"},
      {999999999999999.5, "999999999999999.5"},
      {9007199254740992.0, "9007199254740992"},
      {1e16, "1e+16"},
      {1e300, "1e+300"},
      {1e-7, "1e-07"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      // Sixteen digits would read back as another double.
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::quiet_NaN(), "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const Case& c : cases) {
    std::string text = Json(Value::Double(c.value));
    EXPECT_EQ(text, c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::stod(text), c.value) << text;
    }
  }
}

// Whatever double a document holds, its JSON must parse again: a stored configuration is read
// back through the same reader.
TEST(JsonWriter, DoublesReadBack) {
  constexpr double kMin = std::numeric_limits<double>::min();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  constexpr double kMax = std::numeric_limits<double>::max();
  const double finite[] = {
      kTiny, -kTiny, kMin / 2, -kMin / 2, kMin - kTiny, 1e-310, kMin, -kMin,
      kMax,  -kMax,  0.1 + 0.2, 1e-7,     -0.0,
  };
  const double unrepresentable[] = {
      std::numeric_limits<double>::quiet_NaN(),
      -std::numeric_limits<double>::quiet_NaN(),
      INFINITY,
      -INFINITY,
  };
  for (double value : finite) {
    Value::Map written;
    written.SetDouble("n", value);
    const std::string text = written.ToJson();
    Value::Map read;
    ASSERT_EQ(read.ParseJson(text), 0) << text;
    const Value::Ptr* n = read.Find("n");
    ASSERT_NE(n, nullptr) << text;
    ASSERT_EQ((*n)->GetType(), Value::Type::Double) << text;
    double back = 1;
    ASSERT_EQ((*n)->GetDouble(back), 0) << text;
    EXPECT_EQ(back, value) << text;
    EXPECT_EQ(std::signbit(back), std::signbit(value)) << text;
  }
  for (double value : unrepresentable) {
    Value::Map written;
    written.SetDouble("n", value);
    Value::Map read;
    ASSERT_EQ(read.ParseJson(written.ToJson()), 0) << written.ToJson();
    const Value::Ptr* n = read.Find("n");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ((*n)->GetType(), Value::Type::Null) << value;
  }
}

TEST(JsonWriter, LeavesAndContainers) {
  EXPECT_EQ(Json(Value::S64(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(Json(Value::U64(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(Json(Value::U64(0)), "0");
  EXPECT_EQ(Json(Value::Null()), "null");
  EXPECT_EQ(Json(Value::Bool(false)), "false");
  EXPECT_EQ(Json(Value::String("q\"", true)), "\"q\\\"\"");
  EXPECT_EQ(Json(Value::String("q\"", false)), "\"q\"\"");

  Value::Map map;
  map.SetU64("b", 2);
  map.AppendBool("a", true);
  map.AppendNull("a");
  map.AppendString("a", "x");
  EXPECT_EQ(map.ToJson(), R"({"a":[true,null,"x"],"b":2})");

  Value::Map onlyMap;
  Value::Map empty;
  onlyMap.SetMap("e", empty);
  EXPECT_EQ(onlyMap.ToJson(), R"({"e":{}})");
  Value::Map onlyList;
  onlyList.AddVector("e");
  EXPECT_EQ(onlyList.ToJson(), R"({"e":[]})");
  EXPECT_EQ(Value::Map().ToJson(), "{}");

  Value::Map keys;
  keys.SetStringValue("a\tb", "v", false);
  EXPECT_EQ(keys.ToJson(), "{\"a\\tb\":\"v\"}");

  std::string out = "{kept}";
  EXPECT_EQ(keys.AppendJson(out), 0);
  EXPECT_EQ(out, "{kept}{\"a\\tb\":\"v\"}");
}

TEST(JsonWriter, StoredTextIsEscapedOnlyWhenItNeedsIt) {
  Value::Map map;
  map.SetString("plain", "abc/\xc3\xa9");
  map.SetString("control", "a\x01" "b\n\"\\");
  EXPECT_EQ(map.ToJson(), "{\"control\":\"a\\u0001b\\n\\\"\\\\\",\"plain\":\"abc/\xc3\xa9\"}");
}

// A setter looks at texts eight bytes at a time and at the rest byte by byte: a byte that
// needs escaping, or one that is not ASCII, is found in either part.
TEST(JsonWriter, SetTextsAreEscapedWhereverTheByteSits) {
  const std::string specials[] = {std::string(1, '\0'), "\x01", "\x1f", "\"", "\\",
                                  "\x7f", "\xc3\xa9", "\xe2\x82\xac"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at <= 19; ++at) {
      std::string text(19, 'a');
      text.insert(at, special);
      Value::Map set;
      set.SetString("k", text);
      set.AppendString("l", text);
      Value::Map escaped;
      escaped.SetStringValue("k", std::string(text), true);
      Value::Vector* list = nullptr;
      ASSERT_EQ(escaped.GetOrAddVector("l", list), 0);
      list->PushString(text, true);
      EXPECT_EQ(set.ToJson(), escaped.ToJson()) << at << " " << static_cast<int>(special[0]);
    }
  }
  for (size_t at = 0; at <= 19; ++at) {
    std::string text(19, 'a');
    text.insert(at, "\xff");
    Value::Map set;
    set.SetString("k", text);
    EXPECT_TRUE(set.Contains("k_raw_value")) << at;
  }
}

TEST(JsonWriter, FailureLeavesTheOutputsAlone) {
  Value::Map map;
  map.SetU64("a", 1);
  Value::Map inner;
  inner.Set("bad", std::make_shared<Failing>());
  map.SetMap("m", inner);
  EXPECT_EQ(map.ToJson(), "");
  std::string out = "before";
  EXPECT_EQ(map.WriteJson(out), StatusCode::UnexpectedFailure);
  EXPECT_EQ(out, "before");
  Buffer buffer("previous");
  EXPECT_EQ(map.ToJsonBuffer(buffer), StatusCode::UnexpectedFailure);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize()),
            "previous");
  Value::Map good;
  good.SetU64("a", 1);
  EXPECT_EQ(good.ToJsonBuffer(buffer), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize()),
            R"({"a":1})");
}

// Short texts are copied sixteen bytes at a time; nothing past their end may show.
TEST(JsonWriter, TextsOfEachShortLength) {
  for (size_t length = 0; length <= 40; ++length) {
    std::string key(length, 'k');
    key += "_";
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    Value::Map built;
    built.SetString(key, text);
    built.AppendString("list", text);
    const std::string expected = "{\"" + key + "\":\"" + text + "\",\"list\":[\"" + text + "\"]}";
    EXPECT_EQ(built.ToJson(), expected) << length;
    Value::Map read;
    ASSERT_EQ(read.ParseJson(expected), 0);
    EXPECT_EQ(read.ToJson(), expected) << length;

    Value::Map escaped;
    escaped.SetString(key, text + "\"");
    EXPECT_EQ(escaped.ToJson(), "{\"" + key + "\":\"" + text + "\\\"\"}") << length;
  }
}

// The output grows in steps while it is written; what it held before stays in front.
TEST(JsonWriter, LargeDocumentAfterExistingText) {
  Value::Map doc;
  std::string expected = "{";
  for (int i = 0; i < 3000; ++i) {
    char key[16];
    snprintf(key, sizeof key, "key%05d", i);
    if (i != 0) expected += ",";
    expected += std::string("\"") + key + "\":";
    if (i % 3 == 0) {
      doc.SetU64(key, static_cast<uint64_t>(i));
      expected += std::to_string(i);
    } else if (i % 3 == 1) {
      doc.SetString(key, std::string(static_cast<size_t>(i % 50), 'x') + "\n");
      expected += "\"" + std::string(static_cast<size_t>(i % 50), 'x') + "\\n\"";
    } else {
      doc.SetDouble(key, i + 0.5);
      expected += std::to_string(i) + ".5";
    }
  }
  // Texts longer than what the writer gathers before appending.
  for (size_t length : {20000, 4000, 4095, 4096, 4097}) {
    std::string text(length, 'y');
    text[length / 2] = '"';
    std::string key = "long" + std::to_string(length);
    doc.SetString(key, text);
    text.replace(length / 2, 1, "\\\"");
    expected += ",\"" + key + "\":\"" + text + "\"";
  }
  expected += "}";
  std::string out = "prefix";
  ASSERT_EQ(doc.AppendJson(out), 0);
  EXPECT_EQ(out, "prefix" + expected);
}
