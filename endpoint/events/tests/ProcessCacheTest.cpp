#include <gtest/gtest.h>

#include "PlatformTime.h"
#include "ProcessCache.h"

namespace {

TEST(FindByPid, LiveTierHitsWithEitherFlagAndMovesToTheFront) {
  ProcessCache cache;
  auto one = std::make_shared<ProcessCacheEntry>();
  auto two = std::make_shared<ProcessCacheEntry>();
  cache.AddLive(1, one);
  cache.AddLive(2, two);
  ASSERT_EQ(cache.Live.Recency.front().first, 2u);
  for (bool exited : {false, true}) {
    std::shared_ptr<ProcessCacheEntry> out;
    ASSERT_EQ(cache.FindByPid(1, out, exited), StatusCode::Success);
    EXPECT_EQ(out, one);
    EXPECT_EQ(cache.Live.Recency.front().first, 1u);
  }
  EXPECT_EQ(cache.Live.Hits, 2u);
  EXPECT_EQ(cache.Exited.Hits + cache.Exited.Misses, 0u);
}

TEST(FindByPid, ExitedTierOnlyWithTheFlagAndBeforeExpiry) {
  ProcessCache cache;
  auto entry = std::make_shared<ProcessCacheEntry>();
  cache.AddLive(5, entry);
  cache.Retire(5, 60);
  std::shared_ptr<ProcessCacheEntry> out;
  EXPECT_EQ(cache.FindByPid(5, out, false), StatusCode::RequestedProcessWasNotFound);
  EXPECT_EQ(cache.Live.Misses, 1u);
  EXPECT_EQ(cache.Exited.Hits + cache.Exited.Misses, 0u);
  ASSERT_EQ(cache.FindByPid(5, out, true), StatusCode::Success);
  EXPECT_EQ(out, entry);
  EXPECT_EQ(cache.Exited.Hits, 1u);

  // At the expiry millisecond the entry is counted and moved but not returned.
  entry->ExpiryMs.store(PlatformTime::GetMonotonicMs());
  auto other = std::make_shared<ProcessCacheEntry>();
  cache.AddLive(6, other);
  cache.Retire(6, 60);
  std::shared_ptr<ProcessCacheEntry> kept = other;
  EXPECT_EQ(cache.FindByPid(5, kept, true), StatusCode::RequestedProcessWasNotFound);
  EXPECT_EQ(kept, other);
  EXPECT_EQ(cache.Exited.Hits, 2u);
  EXPECT_EQ(cache.Exited.Recency.front().first, 5u);
}

TEST(FindByPid, UnknownPidLeavesThePointer) {
  ProcessCache cache;
  auto mine = std::make_shared<ProcessCacheEntry>();
  std::shared_ptr<ProcessCacheEntry> out = mine;
  EXPECT_EQ(cache.FindByPid(77, out, true), StatusCode::RequestedProcessWasNotFound);
  EXPECT_EQ(out, mine);
  EXPECT_EQ(cache.Live.Misses, 1u);
  EXPECT_EQ(cache.Exited.Misses, 1u);
}

}  // namespace
