#include "Encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "Memory.h"
#include "StringLib.h"

namespace {

TEST(Base64Test, EncodeDecodeTable) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"abcd", "YWJjZA=="},
      {std::string("\0\xff\xfe\x01", 4), "AP/+AQ=="},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char* text = nullptr;
    size_t length = 99;
    ASSERT_EQ(Encoding::Base64Encode(c.bytes.data(), c.bytes.size(), &text, &length), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), c.text);
    EXPECT_EQ(text[length], '\0');
    Memory::Free(text);

    uint8_t* bytes = nullptr;
    ASSERT_EQ(encoding_base64_decode(c.text.data(), c.text.size(), &bytes, &length), 0);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), c.bytes);
    EXPECT_EQ(bytes[length], 0);
    Memory::Free(bytes);
  }
}

TEST(Base64Test, DecodeRefusesMalformedText) {
  struct Case {
    std::string text;
    int32_t status;
  } cases[] = {
      {"YQ=A", StatusCode::InvalidInput},  {"Y===", StatusCode::InvalidInput},
      {"====", StatusCode::InvalidInput},  {"YQ==YWJj", StatusCode::InvalidInput},
      {"YW*j", StatusCode::InvalidInput},  {"YW j", StatusCode::InvalidInput},
      {"YWJ", StatusCode::InvalidParameter}, {"YWJjZ", StatusCode::InvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t* bytes = nullptr;
    size_t length = 77;
    EXPECT_EQ(encoding_base64_decode(c.text.data(), c.text.size(), &bytes, &length), c.status);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 77u);
  }
  uint8_t dummy = 0;
  uint8_t* taken = &dummy;
  size_t length = 0;
  EXPECT_EQ(encoding_base64_decode("YWJj", 4, &taken, &length), StatusCode::InvalidParameter);
  EXPECT_EQ(encoding_base64_decode(nullptr, 0, &taken, &length), StatusCode::InvalidParameter);
  char existing = 0;
  char* text = &existing;
  EXPECT_EQ(Encoding::Base64Encode("a", 1, &text, &length), StatusCode::InvalidParameter);
  text = nullptr;
  EXPECT_EQ(Encoding::Base64Encode(nullptr, 1, &text, &length), StatusCode::InvalidParameter);
}

TEST(Base64Test, StringFormsLeaveOutputsAloneOnFailure) {
  std::string out = "keep";
  EXPECT_EQ(StringLib::Base64Encode("", 0, out), 0);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(StringLib::Base64Encode("ab", 2, out), 0);
  EXPECT_EQ(out, "YWI=");
  EXPECT_EQ(StringLib::Base64EncodeTo("abc", out), 0);
  EXPECT_EQ(out, "YWJj");

  std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(StringLib::Base64Decode("YQ=A", bytes), StatusCode::InvalidInput);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(StringLib::Base64Decode("", bytes), 0);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(StringLib::Base64Decode("AAEA", bytes), 0);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 1, 0}));

  std::string decoded = "old";
  EXPECT_EQ(StringLib::Base64DecodeToString("YWJ", 3, decoded), StatusCode::InvalidParameter);
  EXPECT_EQ(decoded, "old");
  EXPECT_EQ(StringLib::Base64DecodeToString("AGEA", 4, decoded), 0);
  EXPECT_EQ(decoded, std::string("\0a\0", 3));
}

}  // namespace
