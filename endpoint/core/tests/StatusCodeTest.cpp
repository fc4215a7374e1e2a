#include "StatusCode.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

struct NameCase {
  int32_t code;
  const char* name;
};

TEST(StatusCodeTest, NamesFromTheTable) {
  const NameCase cases[] = {
      {0, "Success"},
      {-1, "Undefined error"},
      {-7, "Not found"},
      {-27, "Response or result is pending"},
      {-103, "Failed to generate an id"},
      {-105, "Feature not requested by the task"},
      {-136, "Unknown error"},  // a gap in the table
      {-282, "No more data available"},
      {-283, "Unknown error"},
      {-285, "cURL error"},
      {-331, "Load signature read signer identifier failed"},
      {-10000, "Warning"},
      {-10001, "Partial eventing failure"},
      {-10002, "Warning not found"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(StatusCode::GetName(c.code), c.name) << c.code;
  }
}

TEST(StatusCodeTest, CodesOutsideTheTableAreUnknown) {
  for (int32_t code : {1, 42, -28, -104, -332, -9999, -10003, INT_MIN, INT_MAX}) {
    EXPECT_STREQ(StatusCode::GetName(code), "Unknown error") << code;
  }
}

TEST(StatusCodeTest, EveryAssignedCodeHasItsOwnText) {
  int named = 0;
  for (int32_t code = 0; code >= -331; --code) {
    const char* name = StatusCode::GetName(code);
    ASSERT_NE(name, nullptr);
    if (std::strcmp(name, "Unknown error") != 0) ++named;
  }
  // 332 slots from 0 to -331, of which -28, -104, -136, -283 and -284 are unassigned.
  EXPECT_EQ(named, 327);
}

TEST(StatusCodeTest, ConstantsCarryTheirNumbers) {
  EXPECT_EQ(StatusCode::NotFound, -7);
  EXPECT_EQ(StatusCode::ExternalFailure, -5);
  EXPECT_EQ(StatusCode::UnexpectedFailure, -37);
  StatusCode status = StatusCode::OutOfRange;
  EXPECT_EQ(static_cast<int32_t>(status), -32);
  EXPECT_TRUE(StatusCode::IsWarning(StatusCode::PartialEventingFailure));
  EXPECT_FALSE(StatusCode::IsWarning(StatusCode::NotFound));
}

}  // namespace
