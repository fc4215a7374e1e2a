#include "MaxQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Item = std::shared_ptr<int>;
using IntQueue = Mantice::MaxQueue<Item>;

Item Make(int value) { return std::make_shared<int>(value); }

std::vector<int> Values(const std::vector<Item>& items) {
  std::vector<int> values;
  for (const auto& item : items) values.push_back(*item);
  return values;
}

std::vector<int> Drain(IntQueue& queue) {
  std::vector<Item> items;
  queue.TryPopMany(items, UINT64_MAX);
  return Values(items);
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(MaxQueueTest, FullQueueRefusesUntilAnElementLeaves) {
  IntQueue queue(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.Push(Make(i)));
  EXPECT_FALSE(queue.Push(Make(3)));
  EXPECT_EQ(queue.Size(), 3u);
  Item out;
  ASSERT_TRUE(queue.TryPop(out));
  EXPECT_EQ(*out, 0);
  EXPECT_TRUE(queue.Push(Make(4)));
  EXPECT_EQ(Drain(queue), (std::vector<int>{1, 2, 4}));
}

TEST(MaxQueueTest, ShutdownRefusesPushesAndEndsWaitsAfterTheDrain) {
  for (bool clear : {false, true}) {
    IntQueue queue(10);
    queue.Push(Make(1));
    queue.Push(Make(2));
    queue.Shutdown(clear);
    EXPECT_TRUE(queue.IsClosed());
    EXPECT_FALSE(queue.Push(Make(3)));
    std::vector<int> received;
    Item out;
    while (queue.WaitPop(out)) received.push_back(*out);
    EXPECT_EQ(received, clear ? std::vector<int>{} : (std::vector<int>{1, 2}));
    std::vector<Item> many;
    EXPECT_FALSE(queue.WaitPopMany(many, 5));
    EXPECT_FALSE(queue.TimedPop(5000, out));
  }
  IntQueue empty(10);
  empty.Shutdown(false);
  EXPECT_FALSE(empty.Push(Make(1)));
}

TEST(MaxQueueTest, ShutdownWakesAWaitingConsumer) {
  IntQueue queue(10);
  std::atomic<bool> result{true};
  std::thread consumer([&] {
    Item out;
    result = queue.WaitPop(out);
  });
  SleepMs(20);
  queue.Shutdown(false);
  consumer.join();
  EXPECT_FALSE(result);
}

TEST(MaxQueueTest, WaitPopManyOfZeroWaitsButTakesNothing) {
  IntQueue queue(10);
  std::thread producer([&] {
    SleepMs(30);
    queue.Push(Make(7));
  });
  std::vector<Item> out;
  const auto start = Clock::now();
  EXPECT_FALSE(queue.WaitPopMany(out, 0));
  EXPECT_GE(MsSince(start), 25);
  producer.join();
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_TRUE(queue.WaitPopMany(out, 5));
  EXPECT_EQ(Values(out), std::vector<int>{7});
}

TEST(MaxQueueTest, TimedPopWaitsOnceAtMost) {
  IntQueue queue(10);
  Item out;
  auto start = Clock::now();
  EXPECT_FALSE(queue.TimedPop(0, out));
  EXPECT_LT(MsSince(start), 50);

  start = Clock::now();
  EXPECT_FALSE(queue.TimedPop(40, out));
  EXPECT_GE(MsSince(start), 39);

  std::thread notifier([&] {
    SleepMs(30);
    queue.Notify();
  });
  start = Clock::now();
  EXPECT_FALSE(queue.TimedPop(5000, out));
  EXPECT_LT(MsSince(start), 4000);
  notifier.join();

  std::thread producer([&] {
    SleepMs(20);
    queue.Push(Make(1));
    queue.Push(Make(2));
  });
  std::vector<Item> many;
  EXPECT_TRUE(queue.TimedPopMany(5000, many, 10));
  producer.join();
  EXPECT_FALSE(many.empty());
}

TEST(MaxQueueTest, BatchPopsAppendInQueueOrder) {
  IntQueue queue(10);
  for (int i = 1; i <= 4; ++i) queue.Push(Make(i));
  std::vector<Item> out{Make(0)};
  EXPECT_TRUE(queue.TryPopMany(out, 10));
  EXPECT_EQ(Values(out), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(queue.TryPopMany(out, 10));
  EXPECT_EQ(out.size(), 5u);

  for (int i = 1; i <= 4; ++i) queue.Push(Make(i));
  out.clear();
  EXPECT_TRUE(queue.TryPopMany(out, 3));
  EXPECT_EQ(Values(out), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.Size(), 1u);
}

TEST(MaxQueueTest, ResetReopensEmptiesAndRestoresTheBound) {
  IntQueue queue(4);
  queue.Push(Make(1));
  queue.SetMaxSize(1);
  queue.Shutdown(false);
  queue.Reset();
  EXPECT_FALSE(queue.IsClosed());
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.MaxSize(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue.Push(Make(i)));
  EXPECT_FALSE(queue.Push(Make(5)));
}

TEST(MaxQueueTest, LowerBoundKeepsWhatIsQueued) {
  IntQueue queue(5);
  for (int i = 0; i < 5; ++i) queue.Push(Make(i));
  queue.SetMaxSize(2);
  EXPECT_EQ(queue.Size(), 5u);
  Item out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(queue.Push(Make(9)));
    queue.TryPop(out);
  }
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_FALSE(queue.Push(Make(9)));
  queue.TryPop(out);
  EXPECT_TRUE(queue.Push(Make(9)));
}

TEST(MaxQueueTest, ClearDoesNotEndAWait) {
  IntQueue queue(10);
  std::atomic<int> received{0};
  std::thread consumer([&] {
    Item out;
    if (queue.WaitPop(out)) received = *out;
  });
  SleepMs(20);
  queue.Clear();
  SleepMs(20);
  EXPECT_EQ(received, 0);
  queue.Push(Make(5));
  consumer.join();
  EXPECT_EQ(received, 5);
}

TEST(MaxQueueTest, MoveAllToDiscardsWhatTheTargetRefuses) {
  IntQueue source(10);
  IntQueue target(2);
  for (int i = 0; i < 5; ++i) source.Push(Make(i));
  source.MoveAllTo(source);
  EXPECT_EQ(source.Size(), 5u);
  source.MoveAllTo(target);
  EXPECT_EQ(source.Size(), 0u);
  EXPECT_EQ(Drain(target), (std::vector<int>{0, 1}));
}

TEST(MaxQueueTest, PoppedObjectLivesWhileAnotherHolderKeepsIt) {
  std::weak_ptr<int> watch;
  Item kept = Make(3);
  watch = kept;
  {
    IntQueue queue(2);
    queue.Push(kept);
    Item out;
    queue.TryPop(out);
    queue.Push(Make(4));
  }
  EXPECT_FALSE(watch.expired());
  kept.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(MaxQueueTest, DestructionThroughTheBaseReleasesElements) {
  std::weak_ptr<int> watch;
  {
    std::unique_ptr<Mantice::Queue<Item>> queue = std::make_unique<IntQueue>(2);
    Item item = Make(1);
    watch = item;
    static_cast<IntQueue*>(queue.get())->Push(item);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(MaxQueueTest, EveryElementIsDeliveredOnceAcrossThreads) {
  IntQueue queue(64);
  constexpr int kProducers = 4, kPerProducer = 5000;
  std::atomic<long long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      std::vector<Item> batch;
      while (queue.WaitPopMany(batch, 16)) {
        for (const auto& item : batch) sum += *item;
        count += static_cast<int>(batch.size());
        batch.clear();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Item item = Make(p * kPerProducer + i);
        while (!queue.Push(item)) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  queue.Shutdown(false);
  for (auto& t : consumers) t.join();
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

}  // namespace

namespace {

TEST(MaxQueueReopen, KeepsWhatWasQueuedAndTakesPushesAgain) {
  IntQueue queue(3);
  ASSERT_TRUE(queue.Push(Make(1)));
  ASSERT_TRUE(queue.Push(Make(2)));
  queue.SetMaxSize(5);
  queue.Shutdown(false);
  EXPECT_FALSE(queue.Push(Make(9)));
  queue.Reopen();
  EXPECT_FALSE(queue.IsClosed());
  EXPECT_EQ(queue.MaxSize(), 3u) << "back to the initial maximum";
  EXPECT_TRUE(queue.Push(Make(3)));
  EXPECT_FALSE(queue.Push(Make(4)));
  EXPECT_EQ(Drain(queue), (std::vector<int>{1, 2, 3}));
}

}  // namespace
