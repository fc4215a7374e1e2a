#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Cron.h"
#include "ProcessCache.h"
#include "support/CacheEntries.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kSecondNs = 1000000000ull;

ProcessCache::PidLister Listing(std::unordered_set<uint32_t> pids) {
  return [pids](std::unordered_set<uint32_t>& out) {
    out = pids;
    return StatusCode::Success;
  };
}

std::vector<std::string> ended;
void RecordEnd(std::shared_ptr<ProcessCacheEntry> entry, void*) {
  ended.push_back(entry->GetUniquePid());
}
void Suspend(const std::shared_ptr<ProcessCacheEntry>&, const std::set<std::string>&, void*,
             bool&) {}

void TerminatePruned(ProcessCache& cache, uint32_t pid) {
  WriteLocked locked(cache.Lock());
  std::shared_ptr<ProcessCacheEntry> entry;
  ASSERT_EQ(cache.FindByPid(pid, entry, false), StatusCode::Success);
  ASSERT_EQ(cache.Terminate(pid, entry), StatusCode::Success);
}

// Retired entries expire after their lifetime; a registered creation hook (a process-tree
// kill at work) holds expiry back but not the termination of vanished processes.
TEST(PruneOrphans, ExpiresRetiredEntriesUnlessACreationHookIsRegistered) {
  FakeClock clock;
  clock.Set(CLOCK_MONOTONIC, 100 * kSecondNs);
  ProcessCache cache;
  cache.SetPidLister(Listing({1}));
  ASSERT_EQ(cache.Insert(MakeEntry(1, "one")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(2, "two", "one")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(3, "three", "one")), StatusCode::Success);
  TerminatePruned(cache, 2);
  clock.Advance(CLOCK_MONOTONIC, 10 * kSecondNs);
  TerminatePruned(cache, 3);

  ASSERT_EQ(cache.RegisterCreationHook("KillProcessTree_one", &Suspend, nullptr),
            StatusCode::Success);
  clock.Advance(CLOCK_MONOTONIC, 25 * kSecondNs);
  cache.PruneOrphans();
  CacheTables expected{{{1, "one"}}, {{2, "two"}, {3, "three"}}, {"one", "three", "two"}};
  EXPECT_TRUE(TablesOf(cache) == expected) << Describe(TablesOf(cache));

  ASSERT_EQ(cache.UnregisterCreationHook("KillProcessTree_one"), StatusCode::Success);
  cache.PruneOrphans();
  expected = {{{1, "one"}}, {{3, "three"}}, {"one", "three"}};
  EXPECT_TRUE(TablesOf(cache) == expected) << Describe(TablesOf(cache));
  clock.Advance(CLOCK_MONOTONIC, 5 * kSecondNs);
  cache.PruneOrphans();
  expected = {{{1, "one"}}, {}, {"one"}};
  EXPECT_TRUE(TablesOf(cache) == expected) << Describe(TablesOf(cache));
}

// Between pruning runs a retirement drops the retired entries that are due, so ended processes
// of a busy host are not held for a whole pruning period; a creation hook holds that back too.
TEST(PruneOrphans, ARetirementDropsRetiredEntriesThatAreDue) {
  FakeClock clock;
  clock.Set(CLOCK_MONOTONIC, 100 * kSecondNs);
  ProcessCache cache;
  ASSERT_EQ(cache.Insert(MakeEntry(1, "one")), StatusCode::Success);
  for (uint32_t pid = 2; pid <= 5; ++pid) {
    ASSERT_EQ(cache.Insert(MakeEntry(pid, "p" + std::to_string(pid), "one")),
              StatusCode::Success);
  }
  TerminatePruned(cache, 2);
  clock.Advance(CLOCK_MONOTONIC, 20 * kSecondNs);
  TerminatePruned(cache, 3);
  clock.Advance(CLOCK_MONOTONIC, 11 * kSecondNs);
  TerminatePruned(cache, 4);
  CacheTables expected{{{1, "one"}, {5, "p5"}}, {{3, "p3"}, {4, "p4"}}, {"one", "p3", "p4", "p5"}};
  EXPECT_TRUE(TablesOf(cache) == expected) << Describe(TablesOf(cache));

  ASSERT_EQ(cache.RegisterCreationHook("KillProcessTree_one", &Suspend, nullptr),
            StatusCode::Success);
  clock.Advance(CLOCK_MONOTONIC, 40 * kSecondNs);
  TerminatePruned(cache, 5);
  expected = {{{1, "one"}}, {{3, "p3"}, {4, "p4"}, {5, "p5"}}, {"one", "p3", "p4", "p5"}};
  EXPECT_TRUE(TablesOf(cache) == expected) << Describe(TablesOf(cache));
}

TEST(PruneOrphans, TerminatesLiveEntriesMissingFromTheListingButNotYoungerOnes) {
  ProcessCache cache;
  ended.clear();
  ASSERT_EQ(cache.RegisterTerminationHook("seen", &RecordEnd, nullptr), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(10, "running")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(11, "vanished")), StatusCode::Success);
  // The listing runs before the lock; an entry inserted meanwhile is not in it and stays.
  cache.SetPidLister([&cache](std::unordered_set<uint32_t>& out) {
    EXPECT_EQ(cache.Insert(MakeEntry(12, "started meanwhile")), StatusCode::Success);
    out = {10};
    return StatusCode::Success;
  });
  cache.PruneOrphans();
  EXPECT_EQ(ended, (std::vector<std::string>{"vanished"}));
  CacheTables expected{{{10, "running"}, {12, "started meanwhile"}},
                       {{11, "vanished"}},
                       {"running", "started meanwhile", "vanished"}};
  EXPECT_TRUE(TablesOf(cache) == expected) << Describe(TablesOf(cache));

  // A failed listing terminates nothing.
  cache.SetPidLister([](std::unordered_set<uint32_t>&) { return StatusCode::NotFound; });
  cache.PruneOrphans();
  EXPECT_EQ(ended.size(), 1u);
  cache.SetPidLister(Listing({10}));
  cache.PruneOrphans();
  EXPECT_EQ(ended, (std::vector<std::string>{"vanished", "started meanwhile"}));
}

TEST(PruneOrphans, AForkedChildThatExitedUnseenIsTerminatedFromTheRealListing) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  ProcessCache cache;
  ended.clear();
  ASSERT_EQ(cache.RegisterTerminationHook("seen", &RecordEnd, nullptr), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(static_cast<uint32_t>(getpid()), "self")),
            StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(static_cast<uint32_t>(child), "child")), StatusCode::Success);
  cache.PruneOrphans();
  EXPECT_EQ(ended, (std::vector<std::string>{"child"}));
  EXPECT_TRUE(cache.LiveEntries().Contains(static_cast<uint32_t>(getpid())));
  EXPECT_TRUE(cache.RetiredEntries().Contains(static_cast<uint32_t>(child)));
}

// Nodes whose entries were freed are orphans; a run examines at most 10000 of them.
TEST(PruneOrphans, RemovesOrphanedNodesTenThousandAtATime) {
  ProcessCache cache;
  cache.SetPidLister(Listing({}));
  auto kept = MakeEntry(1, "kept");
  ASSERT_EQ(cache.Insert(kept), StatusCode::Success);
  for (uint32_t i = 0; i < 10001; ++i) {
    const std::string id = "orphan-" + std::to_string(100000 + i);
    ASSERT_EQ(cache.Tree().Insert(id, MakeEntry(2 + i, id)), StatusCode::Success);
  }
  // An entry the tables still hold is never an orphan, even if the process is gone.
  cache.SetPidLister(Listing({1}));
  LogCapture capture({LogInfo});
  cache.PruneOrphans();
  EXPECT_EQ(capture.Count("Removed [10000] orphaned process tree node(s) in ["), 1u);
  EXPECT_EQ(capture.Count("([10000] candidates, capped); tree size now ["), 1u);
  EXPECT_EQ(cache.Tree().Size(), 2u);
  capture.Clear();
  cache.PruneOrphans();
  EXPECT_EQ(capture.Count("Removed [1] orphaned process tree node(s)"), 1u);
  EXPECT_EQ(capture.Count("([1] candidates); tree size now ["), 1u);
  EXPECT_EQ(cache.Tree().EntityIds(), (std::vector<std::string>{"kept"}));
  capture.Clear();
  cache.PruneOrphans();
  EXPECT_EQ(capture.Count("orphaned"), 0u) << "nothing removed, nothing logged";
}

// A candidate gathered before the lock whose entity got a new entry meanwhile stays.
TEST(PruneOrphans, RechecksOrphansGatheredBeforeTheLock) {
  ProcessCache cache;
  ASSERT_EQ(cache.Tree().Insert("back", MakeEntry(7, "back")), StatusCode::Success);
  ASSERT_EQ(cache.Tree().Insert("gone", MakeEntry(8, "gone")), StatusCode::Success);
  cache.SetPidLister([&cache](std::unordered_set<uint32_t>& out) {
    EXPECT_EQ(cache.Insert(MakeEntry(7, "back")), StatusCode::Success);
    out = {7};
    return StatusCode::Success;
  });
  cache.PruneOrphans();
  EXPECT_EQ(cache.Tree().EntityIds(), (std::vector<std::string>{"back"}));
  EXPECT_TRUE(cache.LiveEntries().Contains(7));
}

// The sweeps read the tables without counting, so neither table's eviction order changes: the
// oldest retired entry is still the first to go.
TEST(PruneOrphans, KeepsTheTablesRecencyOrder) {
  ProcessCache cache(3, 3);
  cache.SetPidLister(Listing({}));
  for (uint32_t pid : {1, 2, 3}) {
    ASSERT_EQ(cache.Insert(MakeEntry(pid, "l" + std::to_string(pid))), StatusCode::Success);
  }
  for (uint32_t pid : {11, 12, 13}) {
    ASSERT_EQ(cache.Insert(MakeEntry(pid, "r" + std::to_string(pid))), StatusCode::Success);
  }
  // The live inserts of 11 to 13 evicted 1 to 3 into the retired table; end 11 to 13 too.
  for (uint32_t pid : {11, 12, 13}) TerminatePruned(cache, pid);
  cache.PruneOrphans();
  EXPECT_EQ(cache.RetiredEntries().Keys(), (std::vector<uint32_t>{13, 12, 11}));
  ASSERT_EQ(cache.Insert(MakeEntry(21, "l21")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(22, "l22")), StatusCode::Success);
  ASSERT_EQ(cache.Insert(MakeEntry(23, "l23")), StatusCode::Success);
  cache.SetPidLister(Listing({21, 22, 23}));
  cache.PruneOrphans();
  EXPECT_EQ(cache.LiveEntries().Keys(), (std::vector<uint32_t>{23, 22, 21}));
}

TEST(PruneProcessCacheJob, PrunesTheProcessWideCacheFromCron) {
  ProcessCache& cache = ProcessCache::Global();
  cache.SetPidLister(Listing({}));
  ASSERT_EQ(cache.Insert(MakeEntry(4194305, "cron-gone")), StatusCode::Success);
  Cron cron(5);
  ASSERT_EQ(cron.AddJob(&PruneProcessCacheJob, nullptr, 1), StatusCode::Success);
  ASSERT_EQ(cron.Start(), StatusCode::Success);
  for (int i = 0; i < 5000 && cache.LiveEntries().Contains(4194305); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cron.Stop();
  cache.SetPidLister(nullptr);
  EXPECT_FALSE(cache.LiveEntries().Contains(4194305));
  EXPECT_TRUE(cache.RetiredEntries().Contains(4194305));
}

}  // namespace
