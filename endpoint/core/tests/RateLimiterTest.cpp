#include "RateLimiter.h"

#include <gtest/gtest.h>

#include "support/FakeClock.h"

namespace {

constexpr uint64_t kMs = 1000000u;

class RateLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(CLOCK_MONOTONIC, 10000 * kMs); }
  void AtMs(uint64_t ms) { clock_.Set(CLOCK_MONOTONIC, ms * kMs); }

  FakeClock clock_;
  RateLimiter limiter_;
};

TEST_F(RateLimiterTest, ConsumesWithinTheWindowAndRefillsAfterIt) {
  limiter_.Configure(5, 60);
  RateLimitResult r = limiter_.TryConsume(3);
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.remaining, 2u);
  EXPECT_EQ(r.capacity, 5u);
  EXPECT_EQ(r.window_seconds, 60u);

  r = limiter_.TryConsume(3);  // too many: refused, nothing taken
  EXPECT_FALSE(r.allowed);
  EXPECT_EQ(r.remaining, 0u);
  r = limiter_.TryConsume(2);
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.remaining, 0u);

  AtMs(10000 + 60000);  // exactly the window: still the old allowance
  EXPECT_FALSE(limiter_.TryConsume(1).allowed);
  AtMs(10000 + 60001);
  r = limiter_.TryConsume(1);
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.remaining, 4u);
}

TEST_F(RateLimiterTest, ZeroUnitsProbeTheAllowance) {
  limiter_.Configure(0, 1);
  EXPECT_FALSE(limiter_.TryConsume(1).allowed);
  RateLimitResult r = limiter_.TryConsume(0);
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.remaining, 0u);

  limiter_.Configure(4, 1);
  limiter_.TryConsume(4);
  AtMs(10000 + 1001);
  r = limiter_.TryConsume(0);
  EXPECT_TRUE(r.allowed);
  EXPECT_EQ(r.remaining, 4u);
}

TEST_F(RateLimiterTest, ClockBeforeTheLastRefillNeverRefills) {
  limiter_.Configure(2, 1);
  limiter_.TryConsume(2);
  clock_.Fail(CLOCK_MONOTONIC, true);  // reads as 0
  EXPECT_FALSE(limiter_.TryConsume(1).allowed);
  clock_.Fail(CLOCK_MONOTONIC, false);
  AtMs(10000 + 1001);
  EXPECT_TRUE(limiter_.TryConsume(1).allowed);
}

TEST_F(RateLimiterTest, ReconfigureGivesAFullFreshWindow) {
  limiter_.Configure(3, 60);
  limiter_.TryConsume(3);
  AtMs(40000);
  limiter_.Configure(10, 60);
  EXPECT_EQ(limiter_.TryConsume(10).remaining, 0u);
  AtMs(40000 + 60000);
  EXPECT_FALSE(limiter_.TryConsume(1).allowed);
}

TEST_F(RateLimiterTest, HugeWindowNeverRefills) {
  limiter_.Configure(1, UINT64_MAX / 10);
  limiter_.TryConsume(1);
  AtMs(UINT64_MAX / kMs);
  EXPECT_FALSE(limiter_.TryConsume(1).allowed);
}

}  // namespace
