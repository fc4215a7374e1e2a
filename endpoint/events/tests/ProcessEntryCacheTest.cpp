#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProcessCache.h"
#include "support/CacheEntries.h"
#include "support/LogCapture.h"

namespace {

TEST(ProcessEntryCaches, BothTiersHoldAHundredThousandPids) {
  ProcessCache cache;
  EXPECT_EQ(cache.LiveEntries().Capacity(), 100000u);
  EXPECT_EQ(cache.RetiredEntries().Capacity(), 100000u);
}

TEST(ProcessEntryCaches, APutPidIsReplacedAndTheHundredThousandAndFirstEvictsTheOldest) {
  ProcessCache cache;
  ProcessCache::Table& live = cache.LiveEntries();
  const auto shared = MakeEntry(1, "shared");
  const auto first = MakeEntry(1, "first");
  const auto replacement = MakeEntry(1, "replacement");
  ProcessCache::Table::Eviction evicted;
  ASSERT_EQ(live.Put(1, first, &evicted), StatusCode::Success);
  ASSERT_EQ(live.Put(2, shared, &evicted), StatusCode::Success);
  ASSERT_EQ(live.Put(1, replacement, &evicted), StatusCode::Success);
  EXPECT_FALSE(evicted.happened);
  EXPECT_EQ(live.Keys(), (std::vector<uint32_t>{1, 2})) << "the replaced pid moves to the front";
  EXPECT_EQ(live.Values().front(), replacement);

  for (uint32_t pid = 3; pid <= 100000; ++pid) {
    ASSERT_EQ(live.Put(pid, shared, &evicted), StatusCode::Success);
    ASSERT_FALSE(evicted.happened) << pid;
  }
  ASSERT_EQ(live.Put(100001, shared, &evicted), StatusCode::Success);
  ASSERT_TRUE(evicted.happened);
  EXPECT_EQ(evicted.key, 2u) << "pid 1 was put again after pid 2";
  EXPECT_EQ(evicted.value, shared);
  EXPECT_EQ(live.Size(), 100000u);
  EXPECT_TRUE(live.Contains(1));
  EXPECT_FALSE(live.Contains(2));
}

TEST(ProcessEntryCaches, EachTierLogsItsStatisticsWhenTheCacheGoesAway) {
  LogCapture capture({LogDebug});
  {
    ProcessCache cache(8, 8);
    ASSERT_EQ(cache.Insert(MakeEntry(5, "five")), StatusCode::Success);
    ReadLocked locked(cache.Lock());
    std::shared_ptr<ProcessCacheEntry> entry;
    EXPECT_EQ(cache.FindByPid(5, entry, true), StatusCode::Success);
    EXPECT_NE(cache.FindByPid(6, entry, true), StatusCode::Success);
    EXPECT_NE(cache.FindByPid(7, entry, false), StatusCode::Success);
  }
  // The retired tier goes first; Insert's own lookup of the new pid is the live tier's
  // third miss.
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"ProcessCache:100 Cache statistics: 0 Hits 1 Misses",
                                      "ProcessCache:100 Cache statistics: 1 Hits 3 Misses"}));
}

}  // namespace
