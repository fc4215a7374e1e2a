#include <gtest/gtest.h>

#include "Context.h"
#include "Identifiers.h"

namespace symbols {
namespace {

TEST(Hash128Test, TextForms) {
  const Hash128 h{1, 2};
  struct Case {
    char verb;
    bool alternate;
    const char* want;
  } cases[] = {
      {'x', false, "10000000000000002"},
      {'X', true, "0x10000000000000002"},
      {'x', true, "0x10000000000000002"},
      {'v', true, "0x10000000000000002"},
      {'d', false, "{1 2}"},
      {'v', false, "{1 2}"},
      {'s', false, "{%!s(uint64=1) %!s(uint64=2)}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.Format(c.verb, c.alternate), c.want) << c.verb << c.alternate;
  }
  EXPECT_EQ(h.MarshalText(), "00000000000000010000000000000002");
  EXPECT_EQ(h.MarshalJSON(), "\"00000000000000010000000000000002\"");
  EXPECT_EQ((Hash128{0, 0xAB}).Format('x'), "000000000000000ab");
  EXPECT_EQ((Hash128{0xAB, 0xCD}).Format('X'), "AB00000000000000CD");

  const Hash128 zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(h.IsZero());
  EXPECT_EQ(zero.Base64(), "AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(zero.MarshalText(), std::string(32, '0'));
}

TEST(Hash128Test, Parsing) {
  const Hash128 want{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  } cases[] = {
      {"0123456789abcdeffedcba9876543210", true, ""},
      {"0x0123456789abcdeffedcba9876543210", true, ""},
      {"0123456789ABCDEFFEDCBA9876543210", true, ""},
      {"01234567-89ab-cdef-fedc-ba9876543210", true, ""},
      {"0X0123456789abcdeffedcba9876543210", false,
       "invalid length for string '0X0123456789abcdeffedcba9876543210': 34"},
      {"0123", false, "invalid length for string '0123': 4"},
      {"0123456789abcdeffedcba987654321g", false, ""},
  };
  for (const auto& c : cases) {
    auto r = New128FromString(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, want) << c.text;
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }

  auto json = UnmarshalJSON("x0123456789abcdeffedcba9876543210y");
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, want);
  EXPECT_EQ(UnmarshalJSON("\"00\"").error().Message(), "invalid length for bytes: 4");

  auto bytes = New128FromBytes(want.Bytes());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, want);
  EXPECT_EQ(New128FromBytes("abc").error().Message(), "invalid length for bytes: 3");
  auto absent = FileIDFromBytes(nullptr, 0);
  ASSERT_TRUE(absent.ok());
  EXPECT_TRUE(absent->IsZero());
  EXPECT_EQ(FileIDFromBytes("", 0).error().Message(), "invalid length for bytes: 0");
}

TEST(FileIDTest, FromBase64) {
  const FileID id{0xfbffffffffffffffULL, 0xfeffffffffffff00ULL};  // bytes that need - and _
  const std::string url = id.Base64();
  ASSERT_NE(url.find_first_of("-_"), std::string::npos);
  std::string standard = url;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;

  struct Case {
    std::string text;
    std::string error;  // empty: parses to id
  } cases[] = {
      {url, ""},
      {standard, ""},
      {"AAAAAAAAAAAAAAAAAAAAAA==",
       "failed to decode to fileID AAAAAAAAAAAAAAAAAAAAAA==: illegal base64 data at input byte 22"},
      {url + "==", "failed to decode to fileID " + url + "==: illegal base64 data at input byte 0"},
      {"AAAAAAAAAAAAAAAAAAAA", "unexpected input size (expected 16 bytes): 15"},
      {"AAAAAAAAAAAAAAAAAAAAAAA", "unexpected input size (expected 16 bytes): 17"},
      {"", "unexpected input size (expected 16 bytes): 0"},
  };
  for (const auto& c : cases) {
    auto r = FileIDFromBase64(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, id);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(FrameIDTest, RoundTripAndErrors) {
  const FrameID frame{{0xfbffffffffffffffULL, 0x0102030405060708ULL}, 0xfffffffffffffffeULL};
  const std::string text = frame.String();
  EXPECT_EQ(text.size(), 32u);
  auto back = NewFrameIDFromString(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, frame);

  std::string standard = text;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(standard, text);
  auto refused = NewFrameIDFromString(standard);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("failed to decode frameID " + standard + ": ", 0), 0u);

  EXPECT_EQ(NewFrameIDFromString("AAAA").error().Message(), "unexpected frameID size (expected 24 bytes): 3");
  EXPECT_EQ(NewFrameIDFromBytes(std::string(23, 'a')).error().Message(),
            "unexpected frameID size (expected 24 bytes): 23");
}

TEST(InterpreterTypeTest, NamesAndReverse) {
  EXPECT_EQ(InterpreterTypeNames().at(9), "php");
  EXPECT_EQ(InterpreterTypeNames().at(256), "apm-integration");
  EXPECT_EQ(InterpreterTypeByName().at("php"), 2);
  EXPECT_EQ(InterpreterTypeByName().at("dotnet"), 10);
  EXPECT_EQ(InterpreterTypeByName().size(), InterpreterTypeNames().size() - 1);
}

TEST(JitterTest, BoundsAndOutOfRange) {
  using std::chrono::nanoseconds;
  const nanoseconds base(1'000'000);
  EXPECT_EQ(AddJitter(base, 0), base);
  EXPECT_EQ(AddJitter(base, 1.5), base);
  EXPECT_EQ(AddJitter(base, -0.1), base);
  for (int i = 0; i < 200; ++i) {
    auto d = AddJitter(base, 0.1);
    EXPECT_GT(d, nanoseconds(900'000));
    EXPECT_LE(d, nanoseconds(1'100'000));
    auto wide = AddJitter(base, 1);
    EXPECT_GT(wide, nanoseconds(0));
    EXPECT_LE(wide, nanoseconds(2'000'000));
  }
}

TEST(JitterTest, SleepEndsWithCancelledContext) {
  auto ctx = trovex::Context::WithCancel(trovex::Context::Background());
  ctx->Cancel();
  auto start = std::chrono::steady_clock::now();
  auto err = SleepWithJitterAndContext(ctx, std::chrono::seconds(5), 0.1);
  EXPECT_TRUE(err.Is(ErrorKind::Canceled)) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(SleepWithJitterAndContext(trovex::Context::Background(), std::chrono::milliseconds(1), 0));
}

}  // namespace
}  // namespace symbols
