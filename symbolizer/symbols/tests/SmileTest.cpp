#include <gtest/gtest.h>

#include <functional>

#include "Smile.h"

namespace symbols::smile {
namespace {

using namespace std::string_literals;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Encoded(const std::function<void(Encoder&)>& write) {
  std::string buf;
  Encoder e(buf);
  write(e);
  return Hex(e.Bytes());
}

TEST(SmileEncoderTest, Tokens) {
  struct Case {
    std::function<void(Encoder&)> write;
    std::string want;
  } cases[] = {
      {[](Encoder& e) {
         e.Header();
         e.StartObject();
         e.Int32("a", 1);
         e.EndObject();
       },
       "3A 29 0A 05 FA 80 61 C2 FB"},
      {[](Encoder& e) { e.Int32("", 0); }, "20 C0"},
      {[](Encoder& e) { e.Int32("a", -1); }, "80 61 C1"},
      {[](Encoder& e) { e.Int32("a", 15); }, "80 61 DE"},
      {[](Encoder& e) { e.Int32("a", -16); }, "80 61 DF"},
      {[](Encoder& e) { e.Int32("a", 16); }, "80 61 24 A0"},
      {[](Encoder& e) { e.Int32("a", 100); }, "80 61 24 03 88"},
      {[](Encoder& e) { e.Int32("a", INT32_MAX); }, "80 61 24 1F 7F 7F 7F BE"},
      {[](Encoder& e) { e.Int64("a", int64_t(1) << 31); }, "80 61 25 20 00 00 00 80"},
      {[](Encoder& e) { e.Int64("a", 5); }, "80 61 CA"},
      {[](Encoder& e) { e.Int64("a", INT64_MIN); }, "80 61 25 03 7F 7F 7F 7F 7F 7F 7F 7F BF"},
      {[](Encoder& e) { e.BinaryLength(16); }, "90"},
      {[](Encoder& e) { e.BinaryLength(8192); }, "01 00 80"},
      {[](Encoder& e) { e.BinaryLength((uint64_t(1) << 27) + 1); }, "01 00 00 00 81"},
      {[](Encoder& e) { e.TextASCII("k", ""); }, "80 6B 20"},
      {[](Encoder& e) { e.Binary("b", "xy"); }, "80 62 FD 82 78 79"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encoded(c.write), c.want);

  struct Text {
    size_t length;
    uint8_t first;
  } texts[] = {{1, 0x40}, {32, 0x5F}, {33, 0x60}, {64, 0x7F}, {65, 0xE0}};
  for (const auto& t : texts) {
    std::string buf;
    Encoder e(buf);
    e.TextASCII("", std::string(t.length, 'x'));
    EXPECT_EQ(uint8_t(buf[1]), t.first) << t.length;
    if (t.length > 64) {
      EXPECT_EQ(uint8_t(buf.back()), 0xFC);
    }
  }

  std::string buf;
  Encoder e(buf);
  const std::string longName(65, 'n');
  e.Name(longName);
  EXPECT_EQ(buf, "\xBF" + longName.substr(0, 61) + "...");
}

struct Event {
  std::string key;
  std::string value;
  friend bool operator==(const Event&, const Event&) = default;
};

void PrintTo(const Event& e, std::ostream* os) { *os << e.key << "=" << e.value; }

std::string Show(Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.integer);
    case Value::Kind::Text: return "'" + v.text + "'";
    case Value::Kind::Bytes: return "bytes:" + v.text;
    case Value::Kind::Stream: return "stream";
  }
  return "?";
}

// Decodes, reading up to readBinary bytes of each raw binary value.
std::pair<std::vector<Event>, std::string> Decode(const std::string& bytes, size_t readBinary = 0,
                                                  DecoderLimits limits = {}) {
  MemoryStream in(bytes);
  Decoder d(in, limits);
  std::vector<Event> events;
  Error err = d.Decode([&](std::string_view key, Value& v) -> Error {
    std::string shown = Show(v);
    if (v.kind == Value::Kind::Stream && readBinary > 0) {
      std::string data(readBinary, '\0');
      auto n = v.stream->Read(reinterpret_cast<uint8_t*>(data.data()), data.size());
      if (!n.ok()) return n.error();
      shown += ":" + data.substr(0, *n);
    }
    events.push_back({std::string(key), shown});
    return {};
  });
  return {events, err ? err.Message() : ""};
}

const std::string kHeader = "\x3A\x29\x0A\x05";

TEST(SmileDecoderTest, Documents) {
  std::string doc;
  Encoder e(doc);
  e.Header();
  e.StartObject();
  e.TextASCII("name", "abc");
  e.Int64("big", INT64_MIN);
  e.Int32("neg", -16);
  e.TextASCII("long", std::string(70, 'L'));
  e.Binary("payload", "0123456789");
  e.TextASCII("after", "ok");
  e.EndObject();
  auto [events, error] = Decode(doc, 4);
  EXPECT_EQ(error, "");
  EXPECT_EQ(events, (std::vector<Event>{{"name", "'abc'"},
                                        {"big", std::to_string(INT64_MIN)},
                                        {"neg", "-16"},
                                        {"long", "bytes:" + std::string(70, 'L')},
                                        {"payload", "stream:0123"},
                                        {"after", "'ok'"}}));

  // A binary value the callback leaves unread is skipped whole.
  auto skipped = Decode(doc, 0);
  EXPECT_EQ(skipped.second, "");
  ASSERT_EQ(skipped.first.size(), 6u);
  EXPECT_EQ(skipped.first[5], (Event{"after", "'ok'"}));
}

TEST(SmileDecoderTest, TokensAndErrors) {
  struct Case {
    std::string bytes;
    std::vector<Event> events;
    std::string error;
  } cases[] = {
      {"\x3A\x29\x0A\x00\xFA\x80\x61\xC2\xFB"s, {{"a", "1"}}, ""},
      {"\x7B\x22\x61\x00"s, {}, "wrong SMILE header 7b 22 61"},
      {"\x3A\x29", {}, "incomplete SMILE header"},
      // Names: three in the table, a reference to each and one past the end.
      {kHeader + "\xFA\x80x\x21\x80y\x22\x80z\x23\x42\x20\x40\xC0\x45\xC1\xFB",
       {{"x", "null"}, {"y", "false"}, {"z", "true"}, {"z", "''"}, {"x", "0"}, {"", "-1"}},
       ""},
      {kHeader + "\xFA\x80k\xF8\x23\x22\xF9\xFB", {{"k", "true"}, {"k", "false"}, {"k", "null"}}, ""},
      {kHeader + "\xFA\x80o\xFA\x80i\xC4\xF9\xFB", {{"i", "2"}, {"o", "null"}}, ""},
      {kHeader + "\xFA\x80" "a\x24\xA0\x80" "b\x25\x03\x88\xFB", {{"a", "16"}, {"b", "100"}}, ""},
      {kHeader + "\xFA\x20\x21\xFB", {}, "failed to parse SMILE: failed parseKey mode 20"},
      {kHeader + "\xFA\x34\x21\xFB", {}, "failed to parse SMILE: failed parseKey mode 34"},
      {kHeader + "\xFA\x80" "a\x28\xFB", {}, "failed to parse SMILE: failed parseValue mode 28"},
      {kHeader + "\xFA\x80" "a\xE4\xFB", {}, "failed to parse SMILE: failed parseValue mode e4"},
      {kHeader + "\xFA\x80" "a\x42xy", {}, "failed to parse SMILE: unexpected EOF"},
      {kHeader + "\xFA\x80" "a\xFD\x8A" "abc", {{"a", "stream"}}, "failed to parse SMILE: unexpected EOF"},
      {kHeader + "\xFA\x80" "a\xE0" + std::string(20, 'x'), {}, "failed to parse SMILE: unexpected EOF"},
      {kHeader + "\xFA\x80" "a\x24" + std::string(12, '\x01'), {}, "failed to parse SMILE: VInt longer than 10 bytes"},
  };
  for (const auto& c : cases) {
    auto [events, error] = Decode(c.bytes);
    EXPECT_EQ(error, c.error) << Hex(c.bytes);
    EXPECT_EQ(events, c.events) << Hex(c.bytes);
  }
}

TEST(SmileDecoderTest, Limits) {
  std::string deep = kHeader;
  for (int i = 0; i < 70; ++i) deep += "\xFA\x80k";
  deep += "\x21";
  EXPECT_EQ(Decode(deep).second, "failed to parse SMILE: nesting deeper than 64");
  EXPECT_EQ(Decode(kHeader + "\xF8\xF8\xF8\xF9\xF9\xF9", 0, {1 << 20, 2}).second,
            "failed to parse SMILE: nesting deeper than 2");

  const std::string text = kHeader + "\xFA\x80" "a\xE0" + std::string(11, 'x') + "\xFC\xFB";
  EXPECT_EQ(Decode(text, 0, {10, 64}).second, "failed to parse SMILE: long text exceeds 10 bytes");
  EXPECT_EQ(Decode(text, 0, {11, 64}).second, "");

  // A callback failure stops the parse.
  const std::string two = kHeader + "\xFA\x80" "a\xC0\x80" "b\xC0\xFB";
  MemoryStream in(two);
  Decoder d(in);
  int calls = 0;
  Error err = d.Decode([&](std::string_view, Value&) {
    ++calls;
    return Error::New("stop");
  });
  EXPECT_EQ(err.Message(), "failed to parse SMILE: stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace symbols::smile
