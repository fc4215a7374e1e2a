#include "HeldWakeups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "MaxQueue.h"

namespace {

using Item = std::shared_ptr<int>;

// A queue that counts the wake-ups given after a hold.
class CountingQueue : public Mantice::MaxQueue<Item> {
 public:
  using Mantice::MaxQueue<Item>::MaxQueue;
  void Notify() override {
    ++notified;
    Mantice::MaxQueue<Item>::Notify();
  }
  int notified = 0;
};

TEST(HeldWakeupsTest, AHoldDefersEachTakingQueueOnceUntilTheOutermostEnds) {
  CountingQueue taking(100), plain(100);
  taking.TakeHeldWakeups(true);
  {
    Mantice::HeldWakeups outer;
    {
      Mantice::HeldWakeups inner;
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(taking.Push(std::make_shared<int>(i)));
        ASSERT_TRUE(plain.Push(std::make_shared<int>(i)));
      }
      EXPECT_EQ(Mantice::HeldWakeups::Pending(), 1u);
    }
    // The inner end is no release.
    EXPECT_EQ(taking.notified, 0);
    Mantice::HeldWakeups::Release();
    EXPECT_EQ(taking.notified, 1);
    EXPECT_EQ(Mantice::HeldWakeups::Pending(), 0u);
    ASSERT_TRUE(taking.Push(std::make_shared<int>(5)));
    EXPECT_EQ(taking.notified, 1);
  }
  EXPECT_EQ(taking.notified, 2);
  EXPECT_EQ(plain.notified, 0);
  // Without a hold every push wakes at once.
  ASSERT_TRUE(taking.Push(std::make_shared<int>(6)));
  EXPECT_EQ(taking.notified, 2);
  EXPECT_EQ(Mantice::HeldWakeups::Pending(), 0u);
  EXPECT_FALSE(Mantice::HeldWakeups::Defer(taking));
  EXPECT_EQ(taking.Size(), 7u);
}

TEST(HeldWakeupsTest, AHoldOnOneThreadLeavesPushesOfAnotherAlone) {
  CountingQueue queue(100);
  queue.TakeHeldWakeups(true);
  Mantice::HeldWakeups held;
  std::thread other([&] {
    ASSERT_TRUE(queue.Push(std::make_shared<int>(1)));
    EXPECT_EQ(Mantice::HeldWakeups::Pending(), 0u);
  });
  other.join();
  EXPECT_EQ(Mantice::HeldWakeups::Pending(), 0u);
}

// A consumer waiting without a time-out gets every element, in order, across the runs of a
// producer that holds its wake-ups, whatever the run lengths; a lost wake-up leaves the
// consumer asleep and the deadline ends the test.
TEST(HeldWakeupsTest, AWaitingConsumerGetsEveryElementInOrderAcrossRuns) {
  struct Case {
    int elements;
    int run;
    bool taking;
  };
  const Case cases[] = {{1, 1, true},    {1, 32, true},   {100, 1, true},  {1000, 32, true},
                        {1000, 7, true}, {999, 1000, true}, {1000, 32, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elements << " elements, runs of " << c.run
                                    << (c.taking ? "" : ", queue without held wake-ups"));
    Mantice::MaxQueue<Item> queue(static_cast<uint64_t>(c.elements));
    queue.TakeHeldWakeups(c.taking);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> received;
    std::thread consumer([&] {
      Item item;
      while (queue.WaitPop(item)) {
        std::lock_guard<std::mutex> hold(lock);
        received.push_back(*item);
        changed.notify_all();
      }
    });
    for (int next = 0; next < c.elements;) {
      Mantice::HeldWakeups held;
      for (int i = 0; i < c.run && next < c.elements; ++i) ASSERT_TRUE(queue.Push(std::make_shared<int>(next++)));
    }
    bool all = false;
    {
      std::unique_lock<std::mutex> hold(lock);
      all = changed.wait_for(hold, std::chrono::seconds(20),
                             [&] { return received.size() == static_cast<size_t>(c.elements); });
    }
    queue.Shutdown(false);
    consumer.join();
    ASSERT_TRUE(all) << received.size() << " received";
    for (int i = 0; i < c.elements; ++i) ASSERT_EQ(received[static_cast<size_t>(i)], i);
  }
}

// A queue that does not take held wake-ups wakes its consumer while the producer still holds:
// a producer may wait on such a consumer inside a run.
TEST(HeldWakeupsTest, AQueueWithoutHeldWakeupsWakesItsConsumerDuringAHold) {
  Mantice::MaxQueue<Item> queue(10);
  std::atomic<bool> taken{false};
  std::thread consumer([&] {
    Item item;
    if (queue.WaitPop(item)) taken = true;
  });
  bool seen = false;
  {
    Mantice::HeldWakeups held;
    ASSERT_TRUE(queue.Push(std::make_shared<int>(1)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(seen = taken.load()) && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }
  queue.Shutdown(false);
  consumer.join();
  EXPECT_TRUE(seen);
}

}  // namespace
