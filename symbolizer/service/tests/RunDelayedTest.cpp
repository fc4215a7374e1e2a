#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "RunDelayed.h"

namespace symbolizer {
namespace {

using namespace std::chrono_literals;

// A pass that returns scripted delays and lets the test wait for its calls.
class ScriptedPass {
 public:
  explicit ScriptedPass(std::deque<std::chrono::nanoseconds> delays) : delays_(std::move(delays)) {}
  std::chrono::nanoseconds operator()() {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    auto d = delays_.empty() ? std::chrono::nanoseconds(1h) : delays_.front();
    if (!delays_.empty()) delays_.pop_front();
    return d;
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::chrono::nanoseconds> delays_;
  int calls_ = 0;
  bool held_ = false;
};

bool WaitTimers(trovex::ManualClock& clock, size_t n) {
  for (int i = 0; i < 500; ++i) {
    if (clock.PendingTimers() == n) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(RunDelayedTest, PassesFollowTheDelaysTheyReturn) {
  auto clock = std::make_shared<trovex::ManualClock>();
  ScriptedPass pass({3s, 0s, 10s});
  auto stop = runDelayed(clock, 5s, [&] { return pass(); });
  ASSERT_TRUE(WaitTimers(*clock, 1));
  clock->Advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pass.Calls(), 0) << "before the initial delay";
  clock->Advance(1s);
  ASSERT_TRUE(pass.WaitCalls(1));
  ASSERT_TRUE(WaitTimers(*clock, 1));  // re-armed with 3 s
  clock->Advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pass.Calls(), 1);
  clock->Advance(1s);
  // The second pass returns 0: the third follows without any time passing.
  ASSERT_TRUE(pass.WaitCalls(3));
  ASSERT_TRUE(WaitTimers(*clock, 1));  // 10 s
  clock->Advance(9s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pass.Calls(), 3);
  stop();
  EXPECT_EQ(clock->PendingTimers(), 0u) << "the stopper stops the timer";
  clock->Advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pass.Calls(), 3) << "no pass after the stop";
}

TEST(RunDelayedTest, StopperWaitsForARunningPass) {
  auto clock = std::make_shared<trovex::ManualClock>();
  ScriptedPass pass({0s});
  pass.Hold(true);
  auto stop = runDelayed(clock, 0s, [&] { return pass(); });
  ASSERT_TRUE(pass.WaitCalls(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped) << "returned while the pass was running";
  pass.Hold(false);
  stopper.join();
  EXPECT_TRUE(stopped);
  // The pass asked for an immediate next call, but the stop came first.
  EXPECT_EQ(pass.Calls(), 1);
}

}  // namespace
}  // namespace symbolizer
