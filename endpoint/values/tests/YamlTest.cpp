#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "Buffer.h"
#include "Value.h"
#include "YamlLib.h"

namespace {

std::string Text(const Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
}

std::string JsonOf(const std::string& yaml) {
  Buffer out;
  EXPECT_EQ(YamlLib::YamlToJson(Buffer(yaml), out), 0) << yaml;
  return Text(out);
}

}  // namespace

TEST(Yaml, ScalarValues) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"a: 1", R"({"a":1})"},
      {"a: -1", R"({"a":-1})"},
      {"a: +5", R"({"a":5})"},
      {"a: 1.5", R"({"a":1.5})"},
      {"a: 1.50", R"({"a":1.5})"},
      {"a: 2.0", R"({"a":2})"},
      {"a: 1e3", R"({"a":1000})"},
      {"a: 3.14159265358979", R"({"a":3.1415926536})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 0x", R"({"a":0})"},
      {"a: 0xZZ", R"({"a":"0xZZ"})"},
      {"a: 0X1F", R"({"a":"0X1F"})"},
      {"a: 0b101", R"({"a":5})"},
      {"a: 0b102", R"({"a":"0b102"})"},
      {"a: 0755", R"({"a":493})"},
      {"a: 0", R"({"a":0})"},
      {"a: 012345678", R"({"a":"012345678"})"},
      {"a: 00000000", R"({"a":"00000000"})"},
      {"a: yes", R"({"a":"yes"})"},
      {"a: On", R"({"a":true})"},
      {"a: OFF", R"({"a":false})"},
      {"a: 'true'", R"({"a":"true"})"},
      {"a: 'null'", R"({"a":null})"},
      {"a: ~", R"({"a":null})"},
      {"a: ''", R"({"a":""})"},
      {"a:", R"({"a":null})"},
      {"a: '42'", R"({"a":42})"},
      {"a: 1.2.3", R"({"a":"1.2.3"})"},
      {"a: 1e", R"({"a":"1e"})"},
      {"a: '-'", R"({"a":"-"})"},
      {"a: .", R"({"a":"."})"},
      {"a: say \"hi\"", R"({"a":"say \"hi\""})"},
      {"1: x", R"({"1":"x"})"},
      {"a: [1, x]\nb: {c: d}", R"({"a":[1,"x"],"b":{"c":"d"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonOf(c.yaml), c.json) << c.yaml;
}

// Numbers that the plain rules would turn into another number or into text the JSON reader
// refuses are kept faithfully.
TEST(Yaml, NumbersThatWouldBeMisread) {
  struct Case {
    const char* yaml;
    const char* json;
  };
  const Case cases[] = {
      {"a: 08", R"({"a":"08"})"},
      {"a: 1e-12", R"({"a":1e-12})"},
      {"a: 1e20", R"({"a":1e+20})"},
      {"a: 0x1ffffffffffffffff", R"({"a":"0x1ffffffffffffffff"})"},
      {"a: 123456789012345678901234", R"({"a":"123456789012345678901234"})"},
      {"a: -0755", R"({"a":"-0755"})"},
      {"a: 1e400", R"({"a":"1e400"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonOf(c.yaml), c.json) << c.yaml;
    Value::Map map;
    EXPECT_EQ(YamlLib::ParseYaml(Buffer(c.yaml), map), 0) << c.yaml;
  }
}

TEST(Yaml, ParseYaml) {
  Value::Map map;
  ASSERT_EQ(YamlLib::ParseYaml(Buffer("a: 1\nb:\n  - x\n  - 2\n"), map), 0);
  EXPECT_EQ(map.ToJson(), R"({"a":1,"b":["x",2]})");

  ASSERT_EQ(YamlLib::ParseYaml(Buffer("a: 1\n---\nb: 2\n"), map), 0);
  EXPECT_EQ(map.ToJson(), R"({"a":1})");
  EXPECT_EQ(JsonOf("a: 1\n---\nb: 2\n"), R"({"a":1}{"b":2})");

  std::string withNul("a: 1\n", 5);
  withNul.push_back('\0');
  ASSERT_EQ(YamlLib::ParseYaml(Buffer(withNul), map), 0);
  EXPECT_EQ(map.ToJson(), R"({"a":1})");

  EXPECT_EQ(YamlLib::ParseYaml(Buffer("[1, 2]"), map), StatusCode::InvalidInput);
  EXPECT_EQ(YamlLib::ParseYaml(Buffer(""), map), StatusCode::InvalidInput);
  EXPECT_EQ(YamlLib::ParseYaml(Buffer("a: [1\n"), map), StatusCode::YamlParseError);
  EXPECT_EQ(YamlLib::ParseYaml(Buffer("[a]: 1"), map), StatusCode::InvalidInput);
  Buffer out("untouched");
  EXPECT_EQ(YamlLib::YamlToJson(Buffer("a: {"), out), StatusCode::YamlParseError);
  EXPECT_EQ(Text(out), "untouched");
}

TEST(Yaml, AliasesAreExpandedButBounded) {
  EXPECT_EQ(JsonOf("base: &b {x: 1}\nuse: *b\n"), R"({"base":{"x":1},"use":{"x":1}})");

  // Each level doubles the tree: 2^40 leaves from a few hundred bytes. The bound is a
  // parameter so that a small one shows it without building the default's 64 MiB.
  auto laughs = [](int levels) {
    std::string text = "l0: &l0 {a: x, b: x}\n";
    for (int i = 1; i <= levels; ++i) {
      text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {a: *l" +
              std::to_string(i - 1) + ", b: *l" + std::to_string(i - 1) + "}\n";
    }
    return text;
  };
  constexpr size_t kBound = size_t{256} << 10;
  Value::Map map;
  EXPECT_EQ(YamlLib::ParseYaml(Buffer(laughs(40)), map, kBound), StatusCode::TooBig);
  // 2^14 - 2 leaves over its thirteen keys, about 224 KiB of JSON: inside the bound, whole.
  Value::Map inside;
  ASSERT_EQ(YamlLib::ParseYaml(Buffer(laughs(12)), inside, kBound), StatusCode::Success);
  std::string json;
  ASSERT_EQ(inside.WriteJson(json), StatusCode::Success);
  EXPECT_EQ(std::count(json.begin(), json.end(), 'x'), (int64_t{1} << 14) - 2);
  // The same text is past half the bound, though each level alone is far below it.
  EXPECT_EQ(YamlLib::ParseYaml(Buffer(laughs(12)), map, kBound / 2), StatusCode::TooBig);

  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "[";
  for (int i = 0; i < 300; ++i) deep += "]";
  EXPECT_EQ(YamlLib::ParseYaml(Buffer("a: " + deep), map), StatusCode::RecursionLimit);
}

TEST(Yaml, JsonToYaml) {
  Buffer yaml;
  ASSERT_EQ(YamlLib::JsonToYaml(Buffer(R"({"a":[1,"x"],"b":"","c":"123"})"), yaml), 0);
  EXPECT_EQ(Text(yaml), "a:\n- 1\n- x\nb: \"\"\nc: 123\n");
  Buffer unchanged("kept");
  EXPECT_EQ(YamlLib::JsonToYaml(Buffer(""), unchanged), StatusCode::InvalidParameter);
  EXPECT_EQ(YamlLib::JsonToYaml(Buffer("{\"a\": [1,"), unchanged), StatusCode::YamlParseError);
  EXPECT_EQ(Text(unchanged), "kept");
  EXPECT_EQ(YamlLib::MapToYaml(Buffer(R"({"k":{"n":true}})"), yaml), 0);
  EXPECT_EQ(Text(yaml), "k:\n  n: true\n");
  EXPECT_EQ(YamlLib::WriteToBuffer(nullptr, nullptr, 0), 0);
}
