#include "MaxPriorityQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Job {
  int32_t priority;
  uint64_t sequence;
};
using JobPtr = std::shared_ptr<Job>;

// Higher priority first; among equals the job made first.
struct JobBefore {
  bool operator()(const JobPtr& a, const JobPtr& b) const {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->sequence < b->sequence;
  }
};
using JobQueue = Mantice::MaxPriorityQueue<JobPtr, JobBefore>;

std::vector<uint64_t> Sequences(const std::vector<JobPtr>& jobs) {
  std::vector<uint64_t> out;
  for (const auto& job : jobs) out.push_back(job->sequence);
  return out;
}

TEST(MaxPriorityQueueTest, PopsInTheOrderOfASortWhateverThePushOrder) {
  std::mt19937 random(7);
  for (const int count : {1, 2, 3, 7, 64, 500}) {
    SCOPED_TRACE(count);
    std::vector<JobPtr> jobs;
    for (int i = 0; i < count; ++i)
      jobs.push_back(std::make_shared<Job>(Job{static_cast<int32_t>(random() % 5) - 2,
                                               static_cast<uint64_t>(i)}));
    std::vector<JobPtr> pushed = jobs;
    std::shuffle(pushed.begin(), pushed.end(), random);
    JobQueue queue(1000);
    for (const auto& job : pushed) ASSERT_TRUE(queue.Push(job));
    std::stable_sort(jobs.begin(), jobs.end(), JobBefore());
    std::vector<JobPtr> popped;
    // Pops of one and of many must agree with the sort.
    JobPtr one;
    if (queue.TryPop(one)) popped.push_back(one);
    while (queue.TryPopMany(popped, 3)) {
    }
    EXPECT_EQ(Sequences(popped), Sequences(jobs));
  }
}

TEST(MaxPriorityQueueTest, SignedPriorityWinsOverCreationOrder) {
  JobQueue queue(10);
  queue.Push(std::make_shared<Job>(Job{1, 0}));
  queue.Push(std::make_shared<Job>(Job{-1, 1}));
  queue.Push(std::make_shared<Job>(Job{2, 2}));
  std::vector<JobPtr> out;
  queue.TryPopMany(out, 10);
  EXPECT_EQ(Sequences(out), (std::vector<uint64_t>{2, 0, 1}));
}

TEST(MaxPriorityQueueTest, TimedBatchTakesTheFirstRankingAndLeavesTheRest) {
  JobQueue queue(500);
  for (uint64_t i = 20; i-- > 0;) queue.Push(std::make_shared<Job>(Job{1, i}));
  std::vector<JobPtr> out;
  EXPECT_TRUE(queue.TimedPopMany(1000, out, 12));
  std::vector<uint64_t> expected(12);
  for (uint64_t i = 0; i < 12; ++i) expected[i] = i;
  EXPECT_EQ(Sequences(out), expected);
  EXPECT_EQ(queue.Size(), 8u);
}

TEST(MaxPriorityQueueTest, ClearReleasesInRankingOrderAndTheHeapTakesNewWork) {
  std::vector<uint64_t> released;
  auto make = [&](uint64_t sequence) {
    return JobPtr(new Job{1, sequence}, [&released](Job* job) {
      released.push_back(job->sequence);
      delete job;
    });
  };
  JobQueue queue(10);
  queue.Push(make(2));
  queue.Push(make(0));
  queue.Push(make(1));
  queue.Clear();
  EXPECT_EQ(released, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_TRUE(queue.Push(make(5)));
  EXPECT_EQ(queue.Size(), 1u);
}

TEST(MaxPriorityQueueTest, MoveAllToFeedsTheTargetInRankingOrderUpToItsBound) {
  JobQueue source(10);
  Mantice::MaxQueue<JobPtr> target(2);
  for (uint64_t i : {3, 1, 2, 0}) source.Push(std::make_shared<Job>(Job{1, i}));
  source.MoveAllTo(target);
  EXPECT_EQ(source.Size(), 0u);
  std::vector<JobPtr> out;
  target.TryPopMany(out, 10);
  EXPECT_EQ(Sequences(out), (std::vector<uint64_t>{0, 1}));
}

TEST(MaxPriorityQueueTest, BoundAndCloseWorkAsInTheFifo) {
  JobQueue queue(2);
  EXPECT_TRUE(queue.Push(std::make_shared<Job>(Job{1, 0})));
  EXPECT_TRUE(queue.Push(std::make_shared<Job>(Job{1, 1})));
  EXPECT_FALSE(queue.Push(std::make_shared<Job>(Job{9, 2})));
  queue.Shutdown(false);
  EXPECT_FALSE(queue.Push(std::make_shared<Job>(Job{1, 3})));
  JobPtr job;
  EXPECT_TRUE(queue.WaitPop(job));
  EXPECT_TRUE(queue.WaitPop(job));
  EXPECT_FALSE(queue.WaitPop(job));
  queue.Reset();
  EXPECT_TRUE(queue.Push(std::make_shared<Job>(Job{1, 4})));
}

}  // namespace
