#include "Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "RwLock.h"

namespace {

const char kUnexpected[] = "(Unexpected failure)";

bool TryFromOtherThread(Lockable& lock) {
  bool taken = false;
  std::thread([&] {
    taken = lock.TryLock();
    if (taken) lock.Unlock();
  }).join();
  return taken;
}

TEST(MutexTest, UnlockWithoutHoldTracesAndChangesNothing) {
  LogCapture log;
  Mutex mutex;
  mutex.Unlock();
  EXPECT_EQ(log.Count(kUnexpected), 1u);
  EXPECT_EQ(mutex.HoldCount(), 0u);
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

TEST(MutexTest, NestedHoldsAreReleasedOneByOne) {
  LogCapture log;
  Mutex mutex;
  mutex.Lock();
  mutex.Lock();
  ASSERT_TRUE(mutex.TryLock());
  EXPECT_EQ(mutex.HoldCount(), 3u);
  for (int i = 0; i < 2; ++i) {
    mutex.Unlock();
    EXPECT_FALSE(TryFromOtherThread(mutex));
  }
  mutex.Unlock();
  EXPECT_TRUE(TryFromOtherThread(mutex));
  EXPECT_EQ(log.Count(kUnexpected), 0u);
  mutex.Unlock();
  EXPECT_EQ(log.Count(kUnexpected), 1u);
}

TEST(MutexTest, TryLockFromAnotherThreadFailsWithoutCounting) {
  Mutex mutex;
  mutex.Lock();
  EXPECT_FALSE(TryFromOtherThread(mutex));
  EXPECT_EQ(mutex.HoldCount(), 1u);
  mutex.Unlock();
  EXPECT_EQ(mutex.HoldCount(), 0u);
}

// An Unlock by a thread that holds nothing must not take a hold away from the owner.
TEST(MutexTest, UnlockByNonOwnerLeavesTheOwnersHold) {
  LogCapture log;
  Mutex mutex;
  mutex.Lock();
  std::thread([&] { mutex.Unlock(); }).join();
  EXPECT_EQ(log.Count(kUnexpected), 1u);
  EXPECT_EQ(mutex.HoldCount(), 1u);
  EXPECT_FALSE(TryFromOtherThread(mutex));
  mutex.Unlock();
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

TEST(MutexTest, ReinitializeGivesAFreeMutex) {
  Mutex mutex;
  mutex.Reinitialize();
  mutex.Lock();
  mutex.Unlock();
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

TEST(MutexTest, PlainMutexExcludesOtherThreads) {
  PlainMutex mutex;
  mutex.Lock();
  EXPECT_FALSE(TryFromOtherThread(mutex));
  mutex.Unlock();
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

// Both kinds serialise a counter incremented from several threads through the common interface.
TEST(MutexTest, BothKindsSerialiseThroughTheCommonInterface) {
  Mutex recursive;
  PlainMutex plain;
  for (Lockable* lock : {static_cast<Lockable*>(&recursive), static_cast<Lockable*>(&plain)}) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10000; ++i) {
          ScopedLock locked(*lock);
          ++counter;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
  }
}

TEST(RwLockTest, ReadersShareWritersExclude) {
  RwLock lock;
  lock.ReadLock();
  std::atomic<bool> secondReader{false};
  std::thread([&] {
    lock.ReadLock();
    secondReader = true;
    lock.Unlock();
  }).join();
  EXPECT_TRUE(secondReader);

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.WriteLock();
    writerIn = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writerIn);
  lock.Unlock();
  writer.join();
  EXPECT_TRUE(writerIn);
}

// A reader arriving while a writer waits queues behind the writer on a writer-preferring lock;
// on the default lock it would slip in ahead, and a stream of readers could starve the writer.
TEST(RwLockTest, WriterPreferringLockHoldsNewReadersBehindAWaitingWriter) {
  for (const bool preferWriters : {true, false}) {
    SCOPED_TRACE(preferWriters);
    std::unique_ptr<RwLock> owned =
        preferWriters ? std::make_unique<RwLock>(RwLock::PreferWriters{}) : std::make_unique<RwLock>();
    RwLock& lock = *owned;
    std::mutex orderMutex;
    std::vector<char> order;
    auto note = [&](char who) {
      std::lock_guard<std::mutex> guard(orderMutex);
      order.push_back(who);
    };
    lock.ReadLock();
    std::thread writer([&] {
      lock.WriteLock();
      note('W');
      lock.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread reader([&] {
      lock.ReadLock();
      note('R');
      lock.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lock.Unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (preferWriters ? std::vector<char>{'W', 'R'} : std::vector<char>{'R', 'W'}));
  }
}

}  // namespace
