#include "Condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(ConditionTest, DeadlineCarriesNanosecondsIntoSeconds) {
  struct Case {
    timespec now;
    uint32_t ms;
    timespec expected;
  } cases[] = {
      {{10, 600000000}, 1500, {12, 100000000}},
      {{10, 0}, 999, {10, 999000000}},
      {{0, 999999999}, 1, {1, 999999}},
      {{5, 0}, UINT32_MAX, {5 + 4294967, 295000000}},
  };
  for (const auto& c : cases) {
    const timespec d = Condition::Deadline(c.now, c.ms);
    EXPECT_EQ(d.tv_sec, c.expected.tv_sec) << c.ms;
    EXPECT_EQ(d.tv_nsec, c.expected.tv_nsec) << c.ms;
  }
}

TEST(ConditionTest, TimedWaitTimesOutAndZeroReturnsAtOnce) {
  Condition condition;
  condition.Lock();
  auto start = Clock::now();
  EXPECT_EQ(condition.TimedWait(0), StatusCode::Success);
  EXPECT_LT(MsSince(start), 20);
  start = Clock::now();
  EXPECT_EQ(condition.TimedWait(60), StatusCode::Timeout);
  EXPECT_GE(MsSince(start), 59);
  condition.Unlock();
}

TEST(ConditionTest, SignalWakesATimedWaiter) {
  Condition condition;
  bool ready = false;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    condition.Lock();
    ready = true;
    condition.Signal();
    condition.Unlock();
  });
  condition.Lock();
  StatusCode status = StatusCode::Success;
  while (!ready && status == StatusCode::Success) status = condition.TimedWait(10000);
  condition.Unlock();
  waker.join();
  EXPECT_EQ(status, StatusCode::Success);
  EXPECT_TRUE(ready);
}

// A zero wait is a poll: it reports the flags and consumes the signal.
TEST(WaitEventTest, ZeroWaitPollsTheFlags) {
  struct Case {
    bool stop, signal;
    uint8_t expected;
  } cases[] = {
      {false, false, WaitEvent::TimedOut},
      {false, true, WaitEvent::Signalled},
      {true, false, WaitEvent::Stopped},
      {true, true, WaitEvent::Stopped},
  };
  for (const auto& c : cases) {
    WaitEvent event;
    if (c.signal) event.Signal();
    if (c.stop) event.SignalStop();
    EXPECT_EQ(event.Wait(0), c.expected) << c.stop << c.signal;
    EXPECT_EQ(event.WaitSeconds(0), c.stop ? WaitEvent::Stopped : WaitEvent::TimedOut);
    EXPECT_EQ(event.IsStopped(), c.stop);
  }
}

TEST(WaitEventTest, SignalIsConsumedByTheNextWait) {
  WaitEvent event;
  event.Signal();
  event.Signal();
  auto start = Clock::now();
  EXPECT_EQ(event.Wait(5000), WaitEvent::Signalled);
  EXPECT_LT(MsSince(start), 1000);
  start = Clock::now();
  EXPECT_EQ(event.Wait(80), WaitEvent::TimedOut);
  EXPECT_GE(MsSince(start), 79);
}

TEST(WaitEventTest, StopStaysUntilReset) {
  WaitEvent event;
  event.Signal();
  event.SignalStop();
  EXPECT_EQ(event.Wait(5000), WaitEvent::Stopped);
  EXPECT_EQ(event.Wait(5000), WaitEvent::Stopped);
  event.Reset();
  EXPECT_FALSE(event.IsStopped());
  // The signal was consumed by the first stopped wait.
  EXPECT_EQ(event.Wait(0), WaitEvent::TimedOut);
}

TEST(WaitEventTest, ResetClearsAPendingSignal) {
  WaitEvent event;
  event.Signal();
  event.Reset();
  EXPECT_EQ(event.Wait(0), WaitEvent::TimedOut);
}

TEST(WaitEventTest, StopAndSignalWakeAWaitingThread) {
  for (bool stop : {false, true}) {
    WaitEvent event;
    uint8_t result = 255;
    const auto start = Clock::now();
    std::thread waiter([&] { result = event.Wait(60000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (stop) {
      event.SignalStop();
    } else {
      event.Signal();
    }
    waiter.join();
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_EQ(result, stop ? WaitEvent::Stopped : WaitEvent::Signalled);
  }
}

TEST(WaitEventTest, SecondsAreLimitedToTheLargest32BitMilliseconds) {
  struct Case {
    uint32_t seconds;
    uint32_t ms;
  } cases[] = {
      {0, 0}, {1, 1000}, {4294967, 4294967000u}, {4294968, UINT32_MAX}, {UINT32_MAX, UINT32_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(WaitEvent::SecondsToMs(c.seconds), c.ms) << c.seconds;
}

}  // namespace
