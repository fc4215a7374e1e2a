#include "Thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/LogCapture.h"
#include "SystemStatus.h"

namespace {

intptr_t ReturnArgument(void* argument) { return reinterpret_cast<intptr_t>(argument); }

intptr_t WaitForFlag(void* argument) {
  auto* flag = static_cast<std::atomic<bool>*>(argument);
  while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

intptr_t ReadSystemStatus(void*) { return SystemStatus::Get(); }

void WaitUntilFinished(const Thread& thread) {
  while (thread.GetState() != Thread::Finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

uint64_t NameCount(const std::string& name) {
  std::vector<std::shared_ptr<ThreadInfo>> threads;
  std::map<std::string, uint64_t> counts;
  ThreadTable::Instance().Snapshot(threads, counts);
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

std::shared_ptr<ThreadInfo> FindInSnapshot(const std::string& name) {
  std::vector<std::shared_ptr<ThreadInfo>> threads;
  std::map<std::string, uint64_t> counts;
  ThreadTable::Instance().Snapshot(threads, counts);
  for (auto& info : threads) {
    if (info->name == name) return info;
  }
  return nullptr;
}

TEST(ThreadTest, LifeCycleWithRestart) {
  Thread thread("LifeCycleThread");
  const uint64_t startedBefore = NameCount("LifeCycleThread");
  intptr_t result = 0;
  ASSERT_EQ(thread.Start(&ReturnArgument, reinterpret_cast<void*>(42)), StatusCode::Success);
  EXPECT_NE(thread.GetState(), Thread::Created);
  EXPECT_EQ(thread.Start(&ReturnArgument, nullptr), StatusCode::InvalidState);
  EXPECT_EQ(thread.Reset(), StatusCode::InvalidState);
  ASSERT_EQ(thread.Join(&result), StatusCode::Success);
  EXPECT_EQ(result, 42);
  EXPECT_EQ(thread.GetState(), Thread::Joined);
  EXPECT_FALSE(thread.IsRunning());

  ASSERT_EQ(thread.Reset(), StatusCode::Success);
  ASSERT_EQ(thread.Start(&ReturnArgument, reinterpret_cast<void*>(7)), StatusCode::Success);
  ASSERT_EQ(thread.Join(&result), StatusCode::Success);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(NameCount("LifeCycleThread"), startedBefore + 2);
  EXPECT_EQ(FindInSnapshot("LifeCycleThread"), nullptr);
}

TEST(ThreadTest, FinishedThreadStaysRunningAndListedUntilJoined) {
  Thread thread("FinishedThread");
  ASSERT_EQ(thread.Start(&ReturnArgument, nullptr), StatusCode::Success);
  WaitUntilFinished(thread);
  EXPECT_TRUE(thread.IsRunning());
  auto info = FindInSnapshot("FinishedThread");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->state, Thread::Finished);
  EXPECT_EQ(info->threadId, thread.GetThreadId());
  EXPECT_EQ(info->priority, 3);
  EXPECT_GT(info->times.startMonotonicMs, 0u);
  EXPECT_GE(info->times.endMonotonicMs, info->times.startMonotonicMs);
  EXPECT_GT(info->times.startWall.tv_sec, 0);
  EXPECT_EQ(thread.Join(), StatusCode::Success);
}

TEST(ThreadTest, JoinWithoutStartFailsAndTracesTheTableMiss) {
  LogCapture log({LogTrace});
  Thread thread("NeverStarted");
  EXPECT_EQ(thread.Join(), StatusCode::InvalidState);
  EXPECT_EQ(log.Count("(Not found)"), 1u);
  EXPECT_EQ(thread.GetState(), Thread::Created);
}

TEST(ThreadTest, NewThreadDoesNotInheritASystemStatus) {
  Thread thread("StatusThread");
  // The new thread may get any kernel id; what it must never see is an old value.
  SystemStatus::Set(99);
  intptr_t seen = -1;
  ASSERT_EQ(thread.Start(&ReadSystemStatus, nullptr), StatusCode::Success);
  ASSERT_EQ(thread.Join(&seen), StatusCode::Success);
  EXPECT_EQ(seen, 0);
}

TEST(ThreadTest, DestroyingARunningThreadJoinsIt) {
  LogCapture log({LogWarning});
  std::atomic<bool> release{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release = true;
  });
  {
    Thread thread("Unjoined");
    ASSERT_EQ(thread.Start(&WaitForFlag, &release), StatusCode::Success);
  }
  EXPECT_TRUE(release.load());
  releaser.join();
  EXPECT_EQ(log.Count("Thread Unjoined destroyed while unjoined, auto-joining"), 1u);
  EXPECT_EQ(FindInSnapshot("Unjoined"), nullptr);
}

// A kernel id is reused once its thread has exited, even while that Thread waits for its join:
// joining the old Thread must not drop the new one from the table.
TEST(ThreadTableTest, ReusedKernelIdKeepsBothThreads) {
  Thread old("OldOwner");
  Thread fresh("NewOwner");
  ThreadTable& table = ThreadTable::Instance();
  table.Add(&old, 999999);
  table.Add(&fresh, 999999);
  EXPECT_NE(FindInSnapshot("OldOwner"), nullptr);
  table.Remove(&old);
  EXPECT_EQ(FindInSnapshot("OldOwner"), nullptr);
  EXPECT_NE(FindInSnapshot("NewOwner"), nullptr);
  table.Remove(&fresh);
  EXPECT_EQ(FindInSnapshot("NewOwner"), nullptr);
}

intptr_t Spin(void* argument) {
  auto* stop = static_cast<std::atomic<bool>*>(argument);
  volatile uint64_t sink = 0;
  while (!stop->load(std::memory_order_relaxed)) sink = sink + 1;
  return 0;
}

TEST(ThreadTableTest, SnapshotReadsCpuTimesFromProcfs) {
  std::atomic<bool> stop{false};
  Thread thread("SpinThread");
  ASSERT_EQ(thread.Start(&Spin, &stop), StatusCode::Success);
  auto hasCpuTime = [](const std::shared_ptr<ThreadInfo>& info) {
    return info && (info->times.userCpu.tv_sec > 0 || info->times.userCpu.tv_nsec > 0);
  };
  std::shared_ptr<ThreadInfo> info;
  for (int i = 0; i < 3000 && !hasCpuTime(info); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    info = FindInSnapshot("SpinThread");
  }
  stop = true;
  EXPECT_EQ(thread.Join(), StatusCode::Success);
  EXPECT_TRUE(hasCpuTime(info));
}

TEST(PlatformThreadTest, ParseCpuTicksCountsFieldsAfterTheName) {
  const char* tail = " S 1 2 3 4 5 6 7 8 9 10 1500 250 ";
  struct Case {
    std::string line;
    int32_t status;
    uint64_t user, system;
  } cases[] = {
      {std::string("12 (worker)") + tail + "0 0 20", StatusCode::Success, 1500, 250},
      {std::string("12 (a b) c)") + tail + "0", StatusCode::Success, 1500, 250},
      {"12 (w) S 1 2 3 4 5 6 7 8 9 10 1500 250", StatusCode::NotFound, 0, 0},
      {"12 (w) S 1 2 3 4 5 6 7 8 9 10 1500  250 ", StatusCode::UnexpectedFailure, 0, 0},
      {"12 (w) S 1 2 3 4 5 6 7 8 9 10 15x0 250 ", StatusCode::InvalidFormat, 0, 0},
      {"12 w S 1 2 3", StatusCode::InvalidFormat, 0, 0},
  };
  for (const auto& c : cases) {
    uint64_t user = 0, system = 0;
    EXPECT_EQ(PlatformThread::ParseCpuTicks(c.line.c_str(), user, system), c.status) << c.line;
    EXPECT_EQ(user, c.user) << c.line;
    EXPECT_EQ(system, c.system) << c.line;
  }
}

TEST(PlatformThreadTest, TicksBecomeSecondsAndNanoseconds) {
  const timespec user = PlatformThread::TicksToTime(1500, 10000000);
  const timespec system = PlatformThread::TicksToTime(250, 10000000);
  EXPECT_EQ(user.tv_sec, 15);
  EXPECT_EQ(user.tv_nsec, 0);
  EXPECT_EQ(system.tv_sec, 2);
  EXPECT_EQ(system.tv_nsec, 500000000);
}

TEST(ThreadTest, PriorityLevelsMapToNiceValues) {
  const int expected[] = {0, 7, 4, 0, -4, -7, 0};
  for (int level = 0; level <= 6; ++level) {
    int nice = 123;
    const StatusCode status = Thread::NiceValueForLevel(level, nice);
    if (level < 1 || level > 5) {
      EXPECT_EQ(status, StatusCode::InvalidValue);
      EXPECT_EQ(nice, 123);
    } else {
      EXPECT_EQ(status, StatusCode::Success);
      EXPECT_EQ(nice, expected[level]);
    }
  }
}

// The level given at construction is the nice value the running thread has.
TEST(ThreadTest, APriorityLevelSetsTheNiceValueOfTheRunningThread) {
  struct Case {
    int32_t level;
    int nice;
    bool needsPrivilege;
  };
  const Case cases[] = {{1, 7, false}, {3, 0, false}, {5, -7, true}};
  for (const Case& c : cases) {
    if (c.needsPrivilege && geteuid() != 0) continue;
    Thread thread("prio", c.level);
    EXPECT_EQ(thread.GetPriority(), c.level);
    ASSERT_EQ(thread.Start([](void*) -> intptr_t {
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      return errno == 0 ? nice : 1000;
    }, nullptr), 0);
    intptr_t seen = 0;
    ASSERT_EQ(thread.Join(&seen), 0);
    EXPECT_EQ(seen, c.nice) << "level " << c.level;
  }
}

}  // namespace
