#include "PlatformTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "Stopwatch.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kSecond = 1000000000u;

TEST(TimeLibTest, FormatUtcIsIndependentOfTheTimeZone) {
  const char* saved = getenv("TZ");
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  std::string text;
  EXPECT_EQ(TimeLib::FormatUtc({0, 5}, text), StatusCode::Success);
  EXPECT_EQ(text, "1970-01-01 00:00:00.000000005Z");
  EXPECT_EQ(TimeLib::FormatUtc({1700000000, 999999999}, text), StatusCode::Success);
  EXPECT_EQ(text, "2023-11-14 22:13:20.999999999Z");
  if (saved) {
    setenv("TZ", saved, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeLibTest, AddSecondsRefusesOverflow) {
  struct Case {
    uint64_t ns, seconds;
    int32_t status;
    uint64_t result;
  } cases[] = {
      {5, 1, StatusCode::Success, kSecond + 5},
      {0, 18446744073, StatusCode::Success, 18446744073000000000u},
      {0, 18446744074, StatusCode::Overflow, 0},
      {UINT64_MAX - 10, 1, StatusCode::Overflow, UINT64_MAX - 10},
      {UINT64_MAX, 0, StatusCode::Success, UINT64_MAX},
  };
  for (const auto& c : cases) {
    uint64_t ns = c.ns;
    EXPECT_EQ(TimeLib::AddSeconds(ns, c.seconds), c.status) << c.seconds;
    EXPECT_EQ(ns, c.result) << c.seconds;
  }
}

TEST(PlatformTimeTest, GettersConvertUnitsAndReportFailure) {
  FakeClock clock;
  clock.Set(CLOCK_MONOTONIC, 3 * kSecond + 456789012);
  clock.Set(CLOCK_REALTIME, 1700000000 * kSecond + 7);
  EXPECT_EQ(PlatformTime::GetMonotonicMs(), 3456u);
  EXPECT_EQ(PlatformTime::GetMonotonicUs(), 3456789u);
  uint64_t real = 0;
  PlatformTime::GetRealTimeNs(real);
  EXPECT_EQ(real, 1700000000 * kSecond + 7);

  LogCapture log({LogTrace});
  clock.Fail(CLOCK_MONOTONIC, true);
  clock.Fail(CLOCK_REALTIME, true);
  EXPECT_EQ(PlatformTime::GetMonotonicMs(), 0u);
  EXPECT_EQ(PlatformTime::GetMonotonicUs(), 0u);
  timespec ts{};
  EXPECT_EQ(PlatformTime::GetRealTime(ts), StatusCode::ExternalFailure);
  real = 42;
  PlatformTime::GetRealTimeNs(real);
  EXPECT_EQ(real, 42u);
  EXPECT_GE(log.Count("because of system status (22/"), 4u);
}

class BootTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(CLOCK_REALTIME, 1000 * kSecond + 250000000);
    clock_.Set(CLOCK_BOOTTIME, 10 * kSecond);
    clock_.Set(CLOCK_MONOTONIC_COARSE, 9 * kSecond);
  }
  // Both wall and boot clocks move on by the same time, as they do without a step.
  void Pass(uint64_t ns) {
    clock_.Advance(CLOCK_REALTIME, ns);
    clock_.Advance(CLOCK_BOOTTIME, ns);
    clock_.Advance(CLOCK_MONOTONIC_COARSE, ns);
  }
  uint64_t Convert(uint64_t sinceBoot) {
    uint64_t out = 0;
    EXPECT_EQ(cache_.Convert(out, sinceBoot), StatusCode::Success);
    return out;
  }

  FakeClock clock_;
  TimeUtils::BootTimeCache cache_{"/nonexistent/stat"};
};

// The boot time is the offset of the two clocks to the nanosecond, not a whole-second btime.
TEST_F(BootTimeTest, ConversionUsesTheRealTimeMinusBootTimeOffset) {
  EXPECT_EQ(Convert(5 * kSecond), 995 * kSecond + 250000000);
  EXPECT_EQ(Convert(UINT64_MAX), UINT64_MAX);
}

TEST_F(BootTimeTest, StepOfMoreThanTwoSecondsRefreshesTheCache) {
  LogCapture log({LogInfo});
  const uint64_t before = Convert(kSecond);
  Pass(1100000000);
  clock_.Advance(CLOCK_REALTIME, 3 * kSecond);
  EXPECT_EQ(Convert(kSecond), before + 3 * kSecond);
  EXPECT_EQ(log.Count("System clock step of ~3 s detected, refreshing cached boot time"), 1u);
  Pass(1100000000);
  EXPECT_EQ(Convert(kSecond), before + 3 * kSecond);
  EXPECT_EQ(log.Lines().size(), 1u);

  // A step backwards is a step too.
  Pass(1100000000);
  clock_.Set(CLOCK_REALTIME, clock_.Get(CLOCK_REALTIME) - 5 * kSecond);
  EXPECT_EQ(Convert(kSecond), before - 2 * kSecond);
  EXPECT_EQ(log.Count("System clock step of ~-5 s detected"), 1u);
}

TEST_F(BootTimeTest, DriftOfTwoSecondsOrLessKeepsTheCache) {
  LogCapture log({LogInfo});
  const uint64_t before = Convert(kSecond);
  for (uint64_t drift : {1500000000u, 500000000u}) {  // 1.5 s, then exactly 2 s in total
    Pass(1100000000);
    clock_.Advance(CLOCK_REALTIME, drift);
    EXPECT_EQ(Convert(kSecond), before);
  }
  EXPECT_TRUE(log.Lines().empty());
  Pass(1100000000);
  clock_.Advance(CLOCK_REALTIME, 1);
  EXPECT_EQ(Convert(kSecond), before + 2 * kSecond + 1);
}

TEST_F(BootTimeTest, CacheIsExaminedAtMostOncePerSecond) {
  const uint64_t before = Convert(kSecond);
  clock_.Advance(CLOCK_MONOTONIC_COARSE, 900000000);
  clock_.Advance(CLOCK_REALTIME, 10 * kSecond);
  EXPECT_EQ(Convert(kSecond), before);
  clock_.Advance(CLOCK_MONOTONIC_COARSE, 100000000);
  EXPECT_EQ(Convert(kSecond), before + 10 * kSecond);
}

TEST(BootTimeFallbackTest, ProcStatIsReadWhenTheClocksFail) {
  FakeClock clock;
  clock.Fail(CLOCK_REALTIME, true);
  const std::string path = testing::TempDir() + "/boot-stat";
  {
    std::ofstream stat(path);
    stat << "cpu  1 2 3\nintr " << std::string(5000, '1') << "\nbtime 1700000000\nprocesses 9\n";
  }
  TimeUtils::BootTimeCache cache(path);
  uint64_t out = 0;
  EXPECT_EQ(cache.Convert(out, 7), StatusCode::Success);
  EXPECT_EQ(out, 1700000000 * kSecond + 7);

  for (const char* text : {"", "cpu 1\nbtimes 5\n"}) {
    std::ofstream(path) << text;
    TimeUtils::BootTimeCache empty(path);
    out = 42;
    EXPECT_EQ(empty.Convert(out, 7), StatusCode::InvalidInput) << text;
    EXPECT_EQ(out, 42u);
  }
  TimeUtils::BootTimeCache missing("/nonexistent/stat");
  EXPECT_EQ(missing.Convert(out, 7), StatusCode::InvalidFile);
  EXPECT_EQ(out, 42u);
}

class StopwatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = StopwatchOverhead;
    StopwatchOverhead = 0;
  }
  void TearDown() override { StopwatchOverhead = saved_; }
  void SetUs(uint64_t us) { clock_.Set(CLOCK_MONOTONIC, us * 1000); }

  FakeClock clock_;
  uint64_t saved_ = 0;
};

TEST_F(StopwatchTest, MeasuresMicrosecondsAndTruncatesMilliseconds) {
  Stopwatch never;
  EXPECT_EQ(never.ElapsedUs(), 0u);
  Stopwatch watch;
  SetUs(1000);
  watch.Start();
  SetUs(2500);
  EXPECT_EQ(watch.ElapsedUs(), 1500u);
  SetUs(2999);
  watch.Stop();
  EXPECT_EQ(watch.ElapsedUs(), 1999u);
  EXPECT_EQ(watch.ElapsedMs(), 1u);
  SetUs(9000);
  watch.Stop();
  EXPECT_EQ(watch.ElapsedUs(), 1999u);
}

TEST_F(StopwatchTest, OverheadIsSubtractedOnlyFromLongerIntervals) {
  StopwatchOverhead = 10;
  Stopwatch watch;
  SetUs(100);
  watch.Start();
  SetUs(105);
  EXPECT_EQ(watch.ElapsedUs(), 0u);
  watch.Stop();
  EXPECT_EQ(watch.ElapsedUs(), 0u);
  SetUs(200);
  watch.Start();
  SetUs(250);
  watch.Stop();
  EXPECT_EQ(watch.ElapsedUs(), 40u);
}

TEST(TimingStatsTest, KeepsMinimumMaximumTotalAndCount) {
  FakeClock clock;
  TimingStats stats;
  for (uint64_t sample : {5u, 3u, 8u}) {
    clock.Set(CLOCK_MONOTONIC, 1000);
    stats.start = PlatformTime::GetMonotonicNs();
    clock.Advance(CLOCK_MONOTONIC, sample);
    stats.Stop();
  }
  EXPECT_EQ(stats.minimum, 3u);
  EXPECT_EQ(stats.maximum, 8u);
  EXPECT_EQ(stats.total, 16u);
  EXPECT_EQ(stats.count, 3u);
}

}  // namespace
