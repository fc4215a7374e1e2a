#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Buffer.h"
#include "JsonReader.h"
#include "Value.h"
#include "support/ErrorLines.h"

namespace {

class JsonReader : public ::testing::Test {
 protected:
  ErrorLines errors;
};

}  // namespace

TEST_F(JsonReader, AcceptsAndRejects) {
  struct Case {
    const char* text;
    int32_t status;
    const char* json;  // the map written back, for accepted texts
  };
  const int32_t kBad = StatusCode::InvalidInput;
  const Case cases[] = {
      {"  {}", 0, "{}"},
      {"{}\n", 0, "{}"},
      {R"({"a":1} trailing words)", kBad, nullptr},
      {R"({"a":1}{"b":2})", kBad, nullptr},
      {"", kBad, nullptr},
      {"   ", kBad, nullptr},
      {"[1,2]", kBad, nullptr},
      {R"("x")", kBad, nullptr},
      {"42", kBad, nullptr},
      {"{", kBad, nullptr},
      {R"({"a":1,})", kBad, nullptr},
      {R"({"a":[1,]})", kBad, nullptr},
      {R"({"a" 1})", kBad, nullptr},
      {"{a:1}", kBad, nullptr},
      {R"({"a":[[1]]})", kBad, nullptr},
      {R"({"a":1 "b":2})", kBad, nullptr},
      {R"({"a":[1 2]})", kBad, nullptr},
      {R"({"a":})", kBad, nullptr},
      {R"({"a":tru})", kBad, nullptr},
      {R"({"a":nul})", kBad, nullptr},
      {R"({"a":truex})", kBad, nullptr},
      {"{\"a\":1\f}", kBad, nullptr},
      {R"({"a":[{"b":[1]}]})", 0, R"({"a":[{"b":[1]}]})"},
      {R"({"a":[]})", 0, R"({"a":[]})"},
      {R"({"a":[1],"a":[2]})", 0, R"({"a":[1,2]})"},
      {R"({"a":1,"a":[2]})", StatusCode::InvalidType, nullptr},
      {R"({"a":[2],"a":1})", 0, R"({"a":1})"},
      {R"({"a":1,"a":[]})", 0, R"({"a":[]})"},
      {R"({"a":true,"b":false,"c":null})", 0, R"({"a":true,"b":false,"c":null})"},
      {" \t\r\n{ \"a\" : [ 1 , \"x\" , { } ] } ", 0, R"({"a":[1,"x",{}]})"},
  };
  for (const Case& c : cases) {
    Value::Map map;
    EXPECT_EQ(map.ParseJson(c.text), c.status) << c.text;
    if (c.status == 0) {
      EXPECT_EQ(map.ToJson(), c.json) << c.text;
    }
  }
}

TEST_F(JsonReader, Numbers) {
  struct Case {
    const char* number;
    int32_t status;
    Value::Type type;
    const char* json;
  };
  const int32_t kBad = StatusCode::InvalidInput;
  const auto U = Value::Type::U64;
  const auto S = Value::Type::S64;
  const auto D = Value::Type::Double;
  const Case cases[] = {
      {"0", 0, U, "0"},
      {"-0", 0, U, "0"},
      {"-1", 0, S, "-1"},
      {"1.0", 0, D, "1.0"},
      {"1e2", 0, D, "100.0"},
      {"1E2", 0, D, "100.0"},
      {"-1.5e-3", 0, D, "-0.0015"},
      {"18446744073709551615", 0, U, "18446744073709551615"},
      {"-9223372036854775808", 0, S, "-9223372036854775808"},
      {"0.30000000000000004", 0, D, "0.30000000000000004"},
      {"-1e-310", 0, D, "-9.999999999999969e-311"},
      {"1e-310", 0, D, "9.999999999999969e-311"},
      {"-1e-330", 0, D, "-0.0"},
      {"01", kBad, U, nullptr},
      {"-01", kBad, U, nullptr},
      {"0x1F", kBad, U, nullptr},
      {"-0x10", kBad, U, nullptr},
      {"1.", kBad, U, nullptr},
      {"1.e5", kBad, U, nullptr},
      {"-.5", kBad, U, nullptr},
      {".5", kBad, U, nullptr},
      {"-", kBad, U, nullptr},
      {"1e", kBad, U, nullptr},
      {"1e+", kBad, U, nullptr},
      {"+1", kBad, U, nullptr},
      {"-nan", kBad, U, nullptr},
      {"-inf", kBad, U, nullptr},
      {"NaN", kBad, U, nullptr},
      {"42abc", kBad, U, nullptr},
  };
  for (const Case& c : cases) {
    Value::Map map;
    std::string text = std::string("{\"n\":") + c.number + "}";
    EXPECT_EQ(map.ParseJson(text), c.status) << c.number;
    if (c.status != 0) continue;
    const Value::Ptr* value = map.Find("n");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ((*value)->GetType(), c.type) << c.number;
    std::string json;
    (*value)->AppendJson(json);
    EXPECT_EQ(json, c.json) << c.number;
  }
}

TEST_F(JsonReader, NumbersOutsideTheirRangeAreReported) {
  struct Case {
    const char* number;
    const char* message;  // null: no message
  };
  const Case cases[] = {
      {"18446744073709551616", "Full precision assumption violated."},
      {"-9223372036854775809", "Full precision assumption violated."},
      {"1e309", "Number is too large or too negative or too small(1e309)"},
      {"-1e309", "Number is too large or too negative or too small(-1e309)"},
      {"1e-330", "Number is too large or too negative or too small(1e-330)"},
      {"1e5000", nullptr},
  };
  for (const Case& c : cases) {
    errors.Clear();
    Value::Map map;
    EXPECT_EQ(map.ParseJson(std::string("{\"n\":") + c.number + "}"), StatusCode::InvalidInput)
        << c.number;
    if (c.message == nullptr) {
      EXPECT_TRUE(errors.Lines().empty()) << c.number;
    } else {
      ASSERT_EQ(errors.Lines().size(), 1u) << c.number;
      EXPECT_TRUE(errors.Contains(c.message)) << errors.Lines()[0];
    }
  }
}

TEST_F(JsonReader, Strings) {
  struct Case {
    const char* literal;  // the JSON string, quotes included
    int32_t status;
    std::string bytes;
  };
  const int32_t kBad = StatusCode::InvalidInput;
  const Case cases[] = {
      {R"("\u00e9")", 0, "\xc3\xa9"},
      {R"("\ud83d\ude00")", 0, "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", 0, "\xef\xbf\xbdx"},
      {R"("\ude00")", 0, "\xef\xbf\xbd"},
      {R"("\ud83d\u0041")", 0, "\xef\xbf\xbd" "A"},
      {R"("a\qb")", 0, "ab"},
      {"\"a\\\xc3\xa9" "b\"", 0, "ab"},
      {R"("\"\/\\\b\f\n\r\t")", 0, "\"/\\\b\f\n\r\t"},
      {R"("\u0000")", 0, std::string(1, '\0')},
      {"\"tab\there\"", 0, "tab\there"},
      {R"("\u12")", kBad, ""},
      {R"("\u12zz")", kBad, ""},
      {R"("unterminated)", kBad, ""},
      {"\"\\", kBad, ""},
  };
  for (const Case& c : cases) {
    for (bool view : {true, false}) {
      Value::Map map;
      std::string text = std::string("{\"s\":") + c.literal + ",\"l\":[" + c.literal + "]}";
      ASSERT_EQ(map.ParseJson(text, view), c.status) << c.literal;
      if (c.status != 0) continue;
      std::string value;
      EXPECT_EQ(map.GetString("s", value), 0);
      EXPECT_EQ(value, c.bytes) << c.literal;
      EXPECT_EQ(map.GetArrayString("l", 0, value), 0);
      EXPECT_EQ(value, c.bytes) << c.literal;
    }
  }
}

TEST_F(JsonReader, TextMustBeValidUtf8) {
  const char* bad[] = {
      "{\"a\":\"\xe9\"}",
      "{\"a\":\"\xc0\x80\"}",          // overlong
      "{\"a\":\"\xed\xa0\x80\"}",      // surrogate
      "{\"a\":\"\xf4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"a\":1} \xff",
  };
  for (const char* text : bad) {
    Value::Map map;
    EXPECT_EQ(map.ParseJson(text), StatusCode::InvalidInput) << text;
  }
  Value::Map map;
  EXPECT_EQ(map.ParseJson("{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"), 0);
}

TEST_F(JsonReader, StopsAtNulAndClearsTheTarget) {
  Value::Map map;
  map.SetU64("old", 1);
  std::string text("{\"a\":1}\0garbage", 15);
  EXPECT_EQ(map.ParseJson(text), 0);
  EXPECT_EQ(map.ToJson(), R"({"a":1})");
  EXPECT_EQ(map.ParseJsonCString(R"({"b":2})"), 0);
  EXPECT_EQ(map.ToJson(), R"({"b":2})");
  Buffer buffer(R"({"c":3})");
  EXPECT_EQ(map.ParseJsonBuffer(buffer), 0);
  EXPECT_EQ(map.ToJson(), R"({"c":3})");

  // A failure before the object starts leaves the target alone; one inside keeps what was read.
  EXPECT_EQ(map.ParseJson("[]"), StatusCode::InvalidInput);
  EXPECT_EQ(map.ToJson(), R"({"c":3})");
  EXPECT_EQ(map.ParseJson(R"({"x":1,"y":})"), StatusCode::InvalidInput);
  EXPECT_EQ(map.ToJson(), R"({"x":1})");
}

TEST_F(JsonReader, DepthIsLimited) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
  };
  Value::Map map;
  EXPECT_EQ(map.ParseJson(nested(Value::kJsonMaxDepth)), 0);
  EXPECT_EQ(map.ParseJson(nested(Value::kJsonMaxDepth + 1)), StatusCode::RecursionLimit);
  std::string deepLists;
  for (int i = 0; i < 100000; ++i) deepLists += "{\"a\":[";
  EXPECT_EQ(map.ParseJson(deepLists), StatusCode::RecursionLimit);
}

TEST_F(JsonReader, ViewsBorrowFromTheTextAndSurviveIt) {
  Value::Map map;
  {
    std::string text = R"({"s":"borrowed text well beyond small strings","e":"esc\"aped"})";
    ASSERT_EQ(map.ParseJson(text, true), 0);
  }
  auto& borrowed = static_cast<Value::String&>(**map.Find("s"));
  EXPECT_TRUE(borrowed.IsView());
  EXPECT_EQ(borrowed.View(), "borrowed text well beyond small strings");
  auto& escaped = static_cast<Value::String&>(**map.Find("e"));
  EXPECT_FALSE(escaped.IsView());
  EXPECT_EQ(map.ToJson(),
            R"({"e":"esc\"aped","s":"borrowed text well beyond small strings"})");

  Value::Map copied;
  ASSERT_EQ(copied.ParseJson(R"({"s":"x"})", false), 0);
  EXPECT_FALSE(static_cast<Value::String&>(**copied.Find("s")).IsView());
  EXPECT_EQ(copied.Compare(*copied.Clone()), 0);
}

TEST_F(JsonReader, KeysInAnyOrderEscapedOrRepeated) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"b":1,"a\u0041":2,"a":3,"b":4})", R"({"a":3,"aA":2,"b":4})"},
      // Each escaped key is decoded while the next is read.
      {R"({"k\"1":{"k\"2":1,"k\"0":[{"k\"3":2}]},"k\"0":3})",
       R"({"k\"0":3,"k\"1":{"k\"0":[{"k\"3":2}],"k\"2":1}})"},
      {R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
      {R"({"l":[1],"m":0,"l":[],"l":[2,3]})", R"({"l":[1,2,3],"m":0})"},
      {R"({"":1,"\u0000":2})", "{\"\":1,\"\\u0000\":2}"},
  };
  for (const Case& c : cases) {
    for (bool view : {true, false}) {
      Value::Map map;
      ASSERT_EQ(map.ParseJson(c.text, view), 0) << c.text;
      EXPECT_EQ(map.ToJson(), c.json) << c.text;
    }
  }
}

TEST_F(JsonReader, AFailureKeepsTheCompleteTopLevelMembersAndListElements) {
  struct Case {
    const char* text;
    const char* kept;
  };
  const Case cases[] = {
      {R"({"x":1,"l":[1,2,)", R"({"l":[1,2],"x":1})"},
      {R"({"x":1,"l":[1,{"b":x}]})", R"({"l":[1],"x":1})"},
      {R"({"x":1,"l":[)", R"({"x":1})"},
      {R"({"x":1,"m":{"a":1,"b":})", R"({"x":1})"},
      {R"({"z":1,"a":2,"m":[{"c":1,"c":)", R"({"a":2,"z":1})"},
  };
  for (const Case& c : cases) {
    Value::Map map;
    EXPECT_EQ(map.ParseJson(c.text), StatusCode::InvalidInput) << c.text;
    EXPECT_EQ(map.ToJson(), c.kept) << c.text;
  }
}

// Around the sixteen-byte steps of the string scan: every length up to forty, with the end or
// an escape or a control byte at each place.
TEST_F(JsonReader, StringsOfEveryLengthNearTheScanSteps) {
  for (size_t length = 0; length <= 40; ++length) {
    std::string plain(length, 'x');
    for (bool view : {true, false}) {
      Value::Map map;
      ASSERT_EQ(map.ParseJson("{\"s\":\"" + plain + "\"}", view), 0) << length;
      std::string value;
      EXPECT_EQ(map.GetString("s", value), 0);
      EXPECT_EQ(value, plain);
      EXPECT_EQ(map.ParseJson("{\"s\":\"" + plain, view), StatusCode::InvalidInput) << length;
      if (length == 0) continue;
      std::string escaped = plain;
      escaped.replace(length - 1, 1, "\\\"");
      ASSERT_EQ(map.ParseJson("{\"s\":\"" + escaped + "\"}", view), 0) << length;
      EXPECT_EQ(map.GetString("s", value), 0);
      EXPECT_EQ(value, plain.substr(0, length - 1) + "\"");
      std::string control = plain;
      control[length - 1] = '\x01';
      ASSERT_EQ(map.ParseJson("{\"s\":\"" + control + "\"}", view), 0) << length;
      EXPECT_EQ(map.ToJson(), "{\"s\":\"" + plain.substr(0, length - 1) + "\\u0001\"}") << length;
    }
  }
}

TEST_F(JsonReader, ValuesOutliveTheirDocumentOnAnyThread) {
  Value::Map part;
  Value::Ptr text;
  {
    Value::Map doc;
    ASSERT_EQ(doc.ParseJson(R"({"a":{"b":[1,"two",{"c":null}]},"s":"a text longer than sixteen bytes"})"), 0);
    ASSERT_EQ(doc.GetMap("a", part), 0);
    text = *doc.Find("s");
    // Reading again into the same map gives the old values back first.
    ASSERT_EQ(doc.ParseJson(R"({"x":true})"), 0);
    EXPECT_EQ(doc.ToJson(), R"({"x":true})");
  }
  EXPECT_EQ(part.ToJson(), R"({"b":[1,"two",{"c":null}]})");
  std::thread([&] {
    std::string value;
    EXPECT_EQ(text->GetString(value), 0);
    EXPECT_EQ(value, "a text longer than sixteen bytes");
    text.reset();
    part = Value::Map();
  }).join();
  EXPECT_FALSE(part.HasTable());
}

// A read document's tables and lists lie beside its values: written to, they grow elsewhere,
// and moved out of their document they keep it, as the values do.
TEST_F(JsonReader, TablesAndListsGrowAndMoveOutOfTheirDocument) {
  const char* text = R"({"l":[1,"two",{"c":null}],"m":{"a":1,"b":2}})";
  Value::Vector::Storage taken;
  Value::Vector kept;
  Value::Map grown;
  {
    Value::Map doc;
    ASSERT_EQ(doc.ParseJson(text), 0);
    ASSERT_EQ(doc.GetMap("m", grown), 0);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(grown.SetU64("k" + std::to_string(100 + i), i), 0);
    ASSERT_EQ(grown.Remove("a"), 0);
    Value::Vector* list = nullptr;
    ASSERT_EQ(doc.GetVector("l", list), 0);
    taken = std::move(list->Elements());
    kept.Push(std::make_shared<Value::U64>(7));
    std::swap(kept.Elements(), taken);
    ASSERT_EQ(doc.AppendU64("l", 4), 0);
    ASSERT_EQ(doc.ParseJson(R"({"x":[true]})"), 0);
    ASSERT_EQ(doc.AppendBool("x", false), 0);
    EXPECT_EQ(doc.ToJson(), R"({"x":[true,false]})");
  }
  EXPECT_EQ(kept.Size(), 3u);
  std::string json;
  ASSERT_EQ(kept.AppendJson(json), 0);
  EXPECT_EQ(json, R"([1,"two",{"c":null}])");
  ASSERT_EQ(taken.size(), 1u);
  uint64_t seven = 0;
  EXPECT_EQ(taken[0]->GetU64(seven), 0);
  EXPECT_EQ(seven, 7u);
  EXPECT_EQ(grown.Size(), 41u);
  uint64_t value = 0;
  EXPECT_EQ(grown.GetU64("b", value), 0);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(grown.GetU64("k139", value), 0);
  EXPECT_EQ(value, 39u);

  // The list's room is the last of the document now.
  grown = Value::Map();
  ASSERT_EQ(kept.Clear(), 0);
  kept.Push(std::make_shared<Value::U64>(8));
  json.clear();
  ASSERT_EQ(kept.AppendJson(json), 0);
  EXPECT_EQ(json, "[8]");
}
