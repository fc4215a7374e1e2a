#include "StringTo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

TEST(StringToTest, UnsignedAndSigned) {
  struct Case {
    std::string text;
    int32_t u64Status;
    uint64_t u64;
    int32_t s64Status;
    int64_t s64;
  } cases[] = {
      {"0", 0, 0, 0, 0},
      {"7", 0, 7, 0, 7},
      {"007", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"18446744073709551615", 0, UINT64_MAX, StatusCode::Overflow, 0},
      {"18446744073709551616", StatusCode::Overflow, 0, StatusCode::Overflow, 0},
      {"90000000000000000000", StatusCode::Overflow, 0, StatusCode::Overflow, 0},
      {"9223372036854775807", 0, 9223372036854775807ull, 0, INT64_MAX},
      {"9223372036854775808", 0, 9223372036854775808ull, StatusCode::Overflow, 0},
      {"-9223372036854775808", StatusCode::InvalidInput, 0, 0, INT64_MIN},
      {"-9223372036854775809", StatusCode::InvalidInput, 0, StatusCode::Overflow, 0},
      {"-1", StatusCode::InvalidInput, 0, 0, -1},
      {"-0", StatusCode::InvalidInput, 0, 0, 0},
      {"-01", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"-", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"12a", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"+1", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {" 1", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"1.0", StatusCode::InvalidInput, 0, StatusCode::InvalidInput, 0},
      {"", StatusCode::InvalidParameter, 0, StatusCode::InvalidParameter, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t u = 12345;
    EXPECT_EQ(string_to_u64(c.text.data(), c.text.size(), &u), c.u64Status);
    EXPECT_EQ(u, c.u64Status == 0 ? c.u64 : 12345u);
    int64_t s = 12345;
    EXPECT_EQ(string_to_s64(c.text.data(), c.text.size(), &s), c.s64Status);
    EXPECT_EQ(s, c.s64Status == 0 ? c.s64 : 12345);
  }
  uint64_t u = 0;
  EXPECT_EQ(string_to_u64(nullptr, 1, &u), StatusCode::InvalidParameter);
  EXPECT_EQ(string_to_u64("1", 1, nullptr), StatusCode::InvalidParameter);
  // The length bounds the text: no terminating zero is needed or read.
  EXPECT_EQ(string_to_u64("123456", 3, &u), 0);
  EXPECT_EQ(u, 123u);
}

TEST(StringToTest, U32BoundsTheValue) {
  uint32_t v = 1;
  EXPECT_EQ(string_to_u32("4294967295", 10, &v), 0);
  EXPECT_EQ(v, UINT32_MAX);
  EXPECT_EQ(string_to_u32("4294967296", 10, &v), StatusCode::Overflow);
  EXPECT_EQ(string_to_u32("04", 2, &v), StatusCode::InvalidInput);
  EXPECT_EQ(string_to_u32("", 0, &v), StatusCode::InvalidParameter);
  EXPECT_EQ(v, UINT32_MAX);
}

TEST(StringToTest, DoubleAcceptsOnlyPlainDecimals) {
  struct Case {
    std::string text;
    int32_t status;
    double value;
  } cases[] = {
      {"3.25", 0, 3.25},   {"-0.5", 0, -0.5},   {".5", 0, 0.5},
      {"0", 0, 0},         {"-0", 0, -0.0},     {"12", 0, 12},
      {"5.", 0, 5},        {"-.5", 0, -0.5},    {"0.125", 0, 0.125},
      {"1e5", StatusCode::InvalidInput, 0},     {"00.5", StatusCode::InvalidInput, 0},
      {"-00.5", StatusCode::InvalidInput, 0},   {"-05", StatusCode::InvalidInput, 0},
      {"0.5.1", StatusCode::InvalidInput, 0},   {"5-", StatusCode::InvalidInput, 0},
      {"-", StatusCode::InvalidInput, 0},       {"+1", StatusCode::InvalidInput, 0},
      {" 1", StatusCode::InvalidInput, 0},      {".", StatusCode::ExternalFailure, 0},
      {"-.", StatusCode::ExternalFailure, 0},   {"", StatusCode::InvalidParameter, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double v = 99;
    EXPECT_EQ(string_to_double(c.text.data(), c.text.size(), &v), c.status);
    EXPECT_EQ(v, c.status == 0 ? c.value : 99);
  }
  const std::string huge(400, '9');
  double v = 0;
  EXPECT_EQ(string_to_double(huge.data(), huge.size(), &v), 0);
  EXPECT_TRUE(std::isinf(v));
}

}  // namespace
