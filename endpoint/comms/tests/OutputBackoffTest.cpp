#include "OutputBackoff.h"

#include <gtest/gtest.h>

namespace {

TEST(OutputBackoffTest, EachFailureDoublesTheWaitUpToOneHour) {
  const uint64_t expected[] = {1757,   3515,   7031,    14062,   28125,   56250,   112500,
                               225000, 450000, 900000, 1800000, 3600000, 3600000, 3600000};
  Comms::OutputBackoff backoff;
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(backoff.Fail(1000), 1000 + expected[i]);
    EXPECT_LE(backoff.Failures(), 13u);
  }
}

TEST(OutputBackoffTest, CancelAndKeyChangesStartAgainAtTheFirstStep) {
  Comms::OutputBackoff backoff;
  uint64_t remaining = 0;
  EXPECT_FALSE(backoff.InBackoff(10, remaining));
  backoff.Fail(0);
  backoff.Fail(0);
  EXPECT_TRUE(backoff.InBackoff(3515, remaining));
  EXPECT_EQ(remaining, 0u);
  EXPECT_FALSE(backoff.InBackoff(3516, remaining));
  EXPECT_TRUE(backoff.Cancel());
  EXPECT_FALSE(backoff.Cancel());
  EXPECT_EQ(backoff.Fail(0), 1757u);

  bool previous = true;
  EXPECT_TRUE(backoff.ChangeKey("key-1", previous));
  EXPECT_FALSE(previous);
  EXPECT_EQ(backoff.Deadline(), 0u);
  backoff.Fail(0);
  EXPECT_FALSE(backoff.ChangeKey("key-1", previous));
  EXPECT_TRUE(previous);
  EXPECT_EQ(backoff.Deadline(), 1757u);
  EXPECT_TRUE(backoff.ChangeKey("key-2", previous));
  EXPECT_EQ(backoff.Failures(), 0u);
}

}  // namespace
