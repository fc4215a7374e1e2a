#include "Cron.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "support/LogCapture.h"

namespace {

constexpr uint32_t kTickMs = 5;

// Jobs append their mark to one shared trace, in the order they run.
std::mutex gMutex;
std::string gTrace;

void Mark(void* context) {
  std::lock_guard<std::mutex> locked(gMutex);
  gTrace += *static_cast<const char*>(context);
}

std::string Trace() {
  std::lock_guard<std::mutex> locked(gMutex);
  return gTrace;
}

void WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done());
}

size_t CountOf(char mark) {
  const std::string trace = Trace();
  return static_cast<size_t>(std::count(trace.begin(), trace.end(), mark));
}

class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> locked(gMutex);
    gTrace.clear();
  }
  Cron cron_{kTickMs};
};

TEST_F(CronTest, JobsRunOnTheirPeriodInListOrder) {
  static const char tick = 't', third = '3';
  cron_.AddJob(&Mark, const_cast<char*>(&tick), 1);
  cron_.AddJob(&Mark, const_cast<char*>(&third), 3);
  ASSERT_EQ(cron_.Start(), StatusCode::Success);
  WaitFor([] { return CountOf('3') >= 4; });
  cron_.Stop();
  const std::string trace = Trace();
  std::string expected;
  while (expected.size() < trace.size()) expected += "ttt3";
  EXPECT_EQ(trace, expected.substr(0, trace.size()));
}

TEST_F(CronTest, RemovalByCallbackOrByContext) {
  static const char a = 'a', b = 'b';
  cron_.AddJob(&Mark, const_cast<char*>(&a), 1);
  cron_.AddJob(&Mark, const_cast<char*>(&b), 1);
  cron_.RemoveJobWithContext(&Mark, const_cast<char*>(&a));
  cron_.RemoveJob([](void*) {});  // never added
  ASSERT_EQ(cron_.Start(), StatusCode::Success);
  WaitFor([] { return CountOf('b') >= 2; });
  cron_.RemoveJob(&Mark);
  const size_t seen = Trace().size();
  static std::atomic<int> later{0};
  cron_.AddJob([](void*) { ++later; }, nullptr, 1);
  WaitFor([] { return later >= 2; });
  EXPECT_EQ(CountOf('a'), 0u);
  EXPECT_EQ(Trace().size(), seen);
}

TEST_F(CronTest, NullCallbackIsRefused) {
  LogCapture log({LogTrace});
  cron_.RemoveJob(nullptr);
  cron_.RemoveJobWithContext(nullptr, nullptr);
  EXPECT_EQ(log.Count("Return status (Invalid input)"), 2u);
  EXPECT_EQ(Cron::Run(nullptr), 0);
  EXPECT_EQ(log.Count("Return status (Invalid input)"), 3u);
}

TEST_F(CronTest, StartTwiceStartsOneThread) {
  auto cronThreads = [] {
    std::vector<std::shared_ptr<ThreadInfo>> threads;
    std::map<std::string, uint64_t> counts;
    ThreadTable::Instance().Snapshot(threads, counts);
    return std::count_if(threads.begin(), threads.end(),
                         [](const auto& info) { return info->name == "Cron"; });
  };
  const auto before = cronThreads();
  EXPECT_EQ(cron_.Start(), StatusCode::Success);
  EXPECT_EQ(cron_.Start(), StatusCode::Success);
  WaitFor([&] { return cronThreads() > before; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cronThreads(), before + 1);
  cron_.Stop();
  EXPECT_EQ(cronThreads(), before);
}

TEST_F(CronTest, StopWaitsForTheRunningJob) {
  static std::atomic<bool> started{false}, finished{false};
  cron_.AddJob(
      [](void*) {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
      },
      nullptr, 1);
  ASSERT_EQ(cron_.Start(), StatusCode::Success);
  WaitFor([] { return started.load(); });
  cron_.Stop();
  EXPECT_TRUE(finished);
}

// A job that adds and removes jobs of its own Cron must not deadlock on the job list.
struct Changer {
  Cron* cron;
  int runs = 0;
};

void ChangeJobs(void* context) {
  static const char added = 'n', victim = 'v';
  auto* changer = static_cast<Changer*>(context);
  if (++changer->runs == 1) {
    changer->cron->RemoveJob(&Mark);  // also the 'v' job later in this tick
    changer->cron->AddJob(&Mark, const_cast<char*>(&added), 1);
    changer->cron->AddJob(&Mark, const_cast<char*>(&victim), 1);
    changer->cron->RemoveJobWithContext(&Mark, const_cast<char*>(&victim));
  } else if (changer->runs == 3) {
    changer->cron->RemoveJobWithContext(&ChangeJobs, changer);
  }
}

TEST_F(CronTest, JobMayAddAndRemoveJobs) {
  static const char doomed = 'd';
  Changer changer{&cron_};
  cron_.AddJob(&ChangeJobs, &changer, 1);
  cron_.AddJob(&Mark, const_cast<char*>(&doomed), 1);
  ASSERT_EQ(cron_.Start(), StatusCode::Success);
  WaitFor([] { return CountOf('n') >= 5; });
  cron_.Stop();
  EXPECT_EQ(changer.runs, 3);
  EXPECT_EQ(CountOf('d'), 0u);
  EXPECT_EQ(CountOf('v'), 0u);
}

TEST(CronProcessTest, CreateBuildsOneCron) {
  EXPECT_EQ(Cron::Create(), StatusCode::Success);
  Cron* first = Cron::Get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Cron::Create(), StatusCode::Success);
  EXPECT_EQ(Cron::Get(), first);
  Cron::Delete();
  EXPECT_EQ(Cron::Get(), nullptr);
}

}  // namespace
