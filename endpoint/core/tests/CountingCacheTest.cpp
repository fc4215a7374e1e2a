#include "CountingCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/LogCapture.h"

namespace {

using TextCache = CountingCache<std::string, std::string>;

std::string Lookup(TextCache& cache, const std::string& key) {
  std::string value = "<none>";
  cache.Get(key, value);
  return value;
}

TEST(CountingCacheTest, EvictsTheLeastRecentlyUsedEntry) {
  TextCache cache(2, "Owner.cpp");
  cache.Put("A", "a");
  cache.Put("B", "b");
  EXPECT_EQ(Lookup(cache, "A"), "a");
  cache.Put("C", "c");
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(Lookup(cache, "B"), "<none>");
  EXPECT_EQ(Lookup(cache, "A"), "a");
  EXPECT_EQ(Lookup(cache, "C"), "c");
}

TEST(CountingCacheTest, PuttingAKeyAgainReplacesItAndMakesItTheMostRecent) {
  TextCache cache(2, "Owner.cpp");
  cache.Put("A", "a");
  cache.Put("B", "b");
  cache.Put("A", "a2");
  EXPECT_EQ(cache.Size(), 2u);
  cache.Put("C", "c");
  EXPECT_EQ(Lookup(cache, "A"), "a2");
  EXPECT_EQ(Lookup(cache, "B"), "<none>");
}

TEST(CountingCacheTest, CountsHitsAndMissesAcrossClearAndReportsThemAtTheEnd) {
  LogCapture capture({LogDebug});
  const void* address = nullptr;
  {
    CountingCache<int32_t, std::shared_ptr<int>> cache(8096, "QueueThread.cpp");
    address = &cache;
    EXPECT_TRUE(CacheRegistry::IsRegistered(address));
    cache.Put(7, std::make_shared<int>(70));
    std::shared_ptr<int> found;
    for (int i = 0; i < 3; ++i) cache.Get(7, found);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 70);
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
    std::shared_ptr<int> missed;
    for (int pid : {7, 8, 9, 10, 11}) cache.Get(pid, missed);
    EXPECT_FALSE(missed);
    EXPECT_EQ(cache.Hits(), 3);
    EXPECT_EQ(cache.Misses(), 5);
  }
  EXPECT_FALSE(CacheRegistry::IsRegistered(address));
  EXPECT_EQ(capture.Count("QueueThread.cpp:100 Cache statistics: 3 Hits 5 Misses"), 1u);
}

TEST(CountingCacheTest, ReleasesEvictedValuesOnlyAfterLettingGo) {
  CountingCache<int32_t, std::shared_ptr<int>> cache(1, "Owner.cpp");
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  cache.Put(1, first);
  first.reset();
  EXPECT_FALSE(watch.expired());
  cache.Put(2, std::make_shared<int>(2));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
