#include <gtest/gtest.h>
#include <msgpack.h>

#include <cmath>
#include <functional>
#include <random>

#include "Value.h"
#include "support/ErrorLines.h"

namespace {

int Collect(void* data, const char* bytes, size_t length) {
  static_cast<std::string*>(data)->append(bytes, length);
  return 0;
}

int Refuse(void*, const char*, size_t) { return -1; }

std::string Packed(const Value::Base& value) {
  std::string out;
  msgpack_packer packer;
  msgpack_packer_init(&packer, &out, Collect);
  EXPECT_EQ(value.Pack(&packer), 0);
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace

TEST(MessagePack, GoldenBytes) {
  struct Case {
    Value::Ptr value;
    const char* hex;
  };
  auto list = [](size_t count) {
    auto v = std::make_shared<Value::Vector>();
    for (size_t i = 0; i < count; ++i) v->Push(std::make_shared<Value::Null>());
    return v;
  };
  const Case cases[] = {
      {std::make_shared<Value::Null>(), "c0"},
      {std::make_shared<Value::Bool>(true), "c3"},
      {std::make_shared<Value::Bool>(false), "c2"},
      {std::make_shared<Value::U64>(127), "7f"},
      {std::make_shared<Value::U64>(128), "cc 80"},
      {std::make_shared<Value::U64>(65535), "cd ff ff"},
      {std::make_shared<Value::U64>(65536), "ce 00 01 00 00"},
      {std::make_shared<Value::U64>(4294967296ull), "cf 00 00 00 01 00 00 00 00"},
      {std::make_shared<Value::S64>(-1), "ff"},
      {std::make_shared<Value::S64>(-32), "e0"},
      {std::make_shared<Value::S64>(-33), "d0 df"},
      {std::make_shared<Value::S64>(200), "cc c8"},
      {std::make_shared<Value::S64>(-129), "d1 ff 7f"},
      {std::make_shared<Value::S64>(-32769), "d2 ff ff 7f ff"},
      {std::make_shared<Value::S64>(-2147483649ll), "d3 ff ff ff ff 7f ff ff ff"},
      {std::make_shared<Value::Double>(1.0), "cb 3f f0 00 00 00 00 00 00"},
      {std::make_shared<Value::String>("ab", false), "a2 61 62"},
      {list(0), "90"},
      {list(2), "92 c0 c0"},
      {std::make_shared<Value::Map>(), "80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Packed(*c.value)), c.hex);

  EXPECT_EQ(Hex(Packed(Value::String(std::string(31, 'x'), false)).substr(0, 1)), "bf");
  EXPECT_EQ(Hex(Packed(Value::String(std::string(32, 'x'), false)).substr(0, 2)), "d9 20");
  EXPECT_EQ(Hex(Packed(Value::String(std::string(256, 'x'), false)).substr(0, 3)), "da 01 00");
  EXPECT_EQ(Hex(Packed(*list(16)).substr(0, 3)), "dc 00 10");

  Value::Map sixteen;
  for (int i = 0; i < 16; ++i) sixteen.SetNull(std::string(1, static_cast<char>('a' + i)));
  EXPECT_EQ(Hex(Packed(sixteen).substr(0, 3)), "de 00 10");
  Value::Map keys;
  keys.SetNull(std::string(32, 'k'));
  EXPECT_EQ(Hex(Packed(keys).substr(0, 3)), "81 d9 20");

  Value::Map map;
  map.SetU64("b", 1);
  map.SetString("a", "x");
  EXPECT_EQ(Hex(Packed(map)), "82 a1 61 a1 78 a1 62 01");
}

TEST(MessagePack, RefusedWritesAndMissingPacker) {
  Value::Map map;
  map.SetU64("a", 1);
  msgpack_packer packer;
  msgpack_packer_init(&packer, nullptr, Refuse);
  EXPECT_EQ(map.Pack(&packer), StatusCode::ExternalFailure);
  EXPECT_EQ(map.Pack(nullptr), StatusCode::UnexpectedFailure);
}

TEST(MessagePack, UnpackKinds) {
  Value::Map source;
  source.SetS64("pos", 5);
  source.SetS64("neg", -5);
  source.SetDouble("d", 2.5);
  source.SetNull("n");
  source.SetBool("b", true);
  source.AppendString("l", "x");
  Value::Map element;
  source.AppendMap("l", element);
  source.AddVector("e");
  Value::Map inner;
  inner.SetString("s", "t");
  source.SetMap("m", inner);

  Value::Map back;
  ASSERT_EQ(back.UnpackMessage(Packed(source)), 0);
  EXPECT_EQ(back.ToJson(), R"({"b":true,"d":2.5,"e":[],"l":["x",{}],"m":{"s":"t"},"n":null,)"
                           R"("neg":-5,"pos":5})");
  EXPECT_EQ((*back.Find("pos"))->GetType(), Value::Type::U64);
  EXPECT_EQ((*back.Find("neg"))->GetType(), Value::Type::S64);
}

TEST(MessagePack, UnpackRefusals) {
  ErrorLines errors;
  struct Case {
    std::string bytes;
    int32_t status;
    const char* json;  // the map afterwards
  };
  const Case cases[] = {
      {Bytes({0x80}), 0, "{}"},
      {Bytes({0x82, 0x01, 0xc0, 0xa1, 'a', 0x01}), 0, R"({"a":1})"},
      {Bytes({0x81, 0xc4, 0x01, 'k', 0x01}), 0, R"({"k":1})"},
      {Bytes({0x81, 0xa2, 'k', 0xff, 0x01}), 0, R"({"k\\xff":1})"},
      {Bytes({0x81, 0xa1, 'b', 0xc4, 0x03, 'a', 'b', 'c'}), 0, R"({"b":"YWJj"})"},
      {Bytes({0x81, 0xa1, 'x', 0x91, 0x91, 0x01}), StatusCode::UnexpectedFailure, "{}"},
      {Bytes({0x81, 0xa1, 'x', 0xca, 0, 0, 0, 0}), StatusCode::UnexpectedFailure, "{}"},
      {Bytes({0x81, 0xa1, 'x', 0xd4, 1, 2}), StatusCode::UnexpectedFailure, "{}"},
      {Bytes({0x80, 0x80}), StatusCode::InvalidInput, "{}"},
      {Bytes({0x82, 0xa1, 'a'}), StatusCode::InvalidInput, "{}"},
      {Bytes({0x91, 0x01}), StatusCode::InvalidInput, "{}"},
      {Bytes({}), StatusCode::InvalidInput, "{}"},
      {Bytes({0xc1}), StatusCode::InvalidInput, "{}"},
      // Billions of elements announced in a few bytes.
      {Bytes({0x81, 0xa1, 'a', 0xdd, 0x7f, 0xff, 0xff, 0xff, 0x01}), StatusCode::InvalidInput,
       "{}"},
      {Bytes({0xdf, 0x7f, 0xff, 0xff, 0xff}), StatusCode::InvalidInput, "{}"},
  };
  for (const Case& c : cases) {
    Value::Map map;
    EXPECT_EQ(map.UnpackMessage(c.bytes), c.status) << Hex(c.bytes);
    EXPECT_EQ(map.ToJson(), c.json) << Hex(c.bytes);
  }
  EXPECT_TRUE(errors.Contains("Ignoring non-string key in message (type=2)"));
}

TEST(MessagePack, UnpackAddsToWhatTheMapHolds) {
  Value::Map list;
  list.AppendU64("x", 1);
  Value::Map target;
  target.AppendU64("x", 0);
  target.SetU64("keep", 1);
  ASSERT_EQ(target.UnpackMessage(Packed(list)), 0);
  EXPECT_EQ(target.ToJson(), R"({"keep":1,"x":[0,1]})");

  Value::Map number;
  number.SetU64("x", 3);
  EXPECT_EQ(number.UnpackMessage(Packed(list)), StatusCode::InvalidType);
}

// The same document through every form: JSON text, map, MessagePack, map, JSON text.
TEST(MessagePack, RandomDocumentsRoundTrip) {
  std::mt19937_64 random(20261215);
  auto text = [&]() {
    static const char alphabet[] = "abcXYZ09 _-\"\\\t\n/\x01";
    std::string out;
    size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) out += alphabet[random() % (sizeof alphabet - 1)];
    if (random() % 8 == 0) out += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    return out;
  };
  std::function<void(Value::Map&, int)> fill = [&](Value::Map& map, int depth) {
    size_t members = random() % 12;
    for (size_t i = 0; i < members; ++i) {
      std::string key = text();
      switch (random() % 9) {
        case 0:
          map.SetNull(key);
          break;
        case 1:
          map.SetBool(key, random() % 2 == 0);
          break;
        case 2:
          map.SetU64(key, random());
          break;
        case 3:
          map.SetS64(key, -static_cast<int64_t>(random() >> 1) - 1);
          break;
        case 4: {
          double d = std::ldexp(static_cast<double>(random() >> 11),
                                static_cast<int>(random() % 200) - 100);
          map.SetDouble(key, random() % 2 ? d : -d);
          break;
        }
        case 5:
          map.SetString(key, text());
          break;
        case 6: {
          size_t count = random() % 5;
          map.AddVector(key);
          for (size_t j = 0; j < count; ++j) {
            if (random() % 3 == 0 && depth < 4) {
              Value::Map element;
              fill(element, depth + 1);
              map.AppendMap(key, element);
            } else {
              map.AppendString(key, text());
            }
          }
          break;
        }
        default:
          if (depth < 4) {
            Value::Map inner;
            fill(inner, depth + 1);
            map.SetMap(key, inner);
          }
      }
    }
  };
  for (int round = 0; round < 200; ++round) {
    Value::Map built;
    fill(built, 0);
    std::string json = built.ToJson();
    Value::Map parsed;
    ASSERT_EQ(parsed.ParseJson(json), 0) << json;
    EXPECT_EQ(parsed.Compare(built), 0) << json;
    Value::Map unpacked;
    ASSERT_EQ(unpacked.UnpackMessage(Packed(parsed)), 0) << json;
    EXPECT_EQ(unpacked.ToJson(), json);
  }
}
