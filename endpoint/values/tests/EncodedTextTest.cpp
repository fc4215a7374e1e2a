#include <gtest/gtest.h>

#include "UnicodeString.h"
#include "Value.h"

TEST(EncodedText, TextsOfOtherEncodings) {
  Value::Map doc;
  const uint8_t lone[] = {0x00, 0xD8};
  UnicodeString broken;
  ASSERT_EQ(broken.AssignRaw(UnicodeString::UTF16LE, lone, sizeof lone), 0);
  ASSERT_EQ(doc.SetEncodedString("k", broken), 0);
  std::string text;
  doc.GetString("k", text);
  EXPECT_EQ(text, "\xef\xbf\xbd");
  EXPECT_EQ(
      doc.ToJson(),
      "{\"k\":\"\xef\xbf\xbd\",\"k_raw_value\":{\"encoding\":\"UTF16LE\",\"value\":\"ANg=\"}}");

  const uint8_t valid[] = {0x00, 'h', 0x00, 0xE9};
  UnicodeString big;
  ASSERT_EQ(big.AssignRaw(UnicodeString::UTF16BE, valid, sizeof valid), 0);
  ASSERT_EQ(doc.SetEncodedString("v", big), 0);
  doc.GetString("v", text);
  EXPECT_EQ(text, "h\xc3\xa9");
  EXPECT_FALSE(doc.Contains("v_raw_value"));

  ASSERT_EQ(doc.SetEncodedString("u", UnicodeString(std::string("a\xff"
                                                                "b"))),
            0);
  EXPECT_TRUE(doc.Contains("u_raw_value"));
  ASSERT_EQ(doc.SetEncodedString("e", UnicodeString()), 0);
  doc.GetString("e", text);
  EXPECT_EQ(text, "");

  ASSERT_EQ(doc.SetWideString("w", L"x\u00e9"), 0);
  doc.GetString("w", text);
  EXPECT_EQ(text, "x\xc3\xa9");
}

TEST(EncodedText, ReadingBack) {
  Value::Map doc;
  doc.SetU64("n", 42);
  doc.SetString("e", "\xc3\xa9");
  Value::Map inner;
  doc.SetMap("m", inner);
  doc.AppendString("l", "z");
  UnicodeString out;
  EXPECT_EQ(doc.GetUnicodeString("n", out), 0);
  EXPECT_STREQ(out.GetUtf8(false), "42");
  EXPECT_EQ(doc.GetUnicodeString("m", out), StatusCode::InvalidType);
  EXPECT_EQ(doc.GetUnicodeString("absent", out), StatusCode::NotFound);
  EXPECT_EQ(doc.GetAtPath("l[0]", out), 0);
  EXPECT_STREQ(out.GetUtf8(false), "z");
  std::wstring wide = L"old";
  EXPECT_EQ(doc.GetWideString("e", wide), 0);
  EXPECT_EQ(wide, std::wstring(1, static_cast<wchar_t>(0xE9)));
}
