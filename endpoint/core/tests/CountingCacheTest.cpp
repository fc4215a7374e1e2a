#include "CountingCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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

TEST(CountingCacheTest, PutIfAbsentKeepsThePresentValueAndEvictsLikePut) {
  TextCache cache(2, "Owner.cpp");
  std::string present = "<none>";
  EXPECT_TRUE(cache.PutIfAbsent("A", "a", present));
  EXPECT_EQ(present, "<none>");
  cache.Put("B", "b");
  EXPECT_FALSE(cache.PutIfAbsent("A", "a2", present));
  EXPECT_EQ(present, "a");
  // A stays the most recent, so C pushes B out.
  EXPECT_TRUE(cache.PutIfAbsent("C", "c", present));
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(Lookup(cache, "B"), "<none>");
  EXPECT_EQ(Lookup(cache, "A"), "a");
  EXPECT_EQ(cache.Hits() + cache.Misses(), 2);
}

// Clear starts the counting afresh, so the final line reports only what came after it.
TEST(CountingCacheTest, CountsHitsAndMissesFromTheLastClearAndReportsThemAtTheEnd) {
  LogCapture capture({LogDebug});
  const void* address = nullptr;
  {
    CountingCache<int32_t, std::shared_ptr<int>> cache(8096, "QueueThread.cpp");
    address = &cache;
    EXPECT_TRUE(CacheRegistry::IsRegistered(address));
    cache.Put(7, std::make_shared<int>(70));
    std::shared_ptr<int> found;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.Get(7, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, 70);
    cache.Get(8, found);
    EXPECT_EQ(cache.Hits(), 3);
    EXPECT_EQ(cache.Misses(), 1);
    EXPECT_EQ(cache.Clear(), StatusCode::Success);
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_EQ(cache.Hits(), 0);
    EXPECT_EQ(cache.Misses(), 0);
    cache.Put(7, std::make_shared<int>(71));
    for (int i = 0; i < 3; ++i) cache.Get(7, found);
    std::shared_ptr<int> missed;
    for (int pid : {8, 9, 10, 11, 12}) EXPECT_FALSE(cache.Get(pid, missed));
    EXPECT_FALSE(missed);
  }
  EXPECT_FALSE(CacheRegistry::IsRegistered(address));
  EXPECT_EQ(capture.Count("QueueThread.cpp:100 Cache statistics: 3 Hits 5 Misses"), 1u);
}

TEST(CountingCacheTest, ContainsAndEraseNeitherCountNorReorder) {
  TextCache cache(2, "Owner.cpp");
  cache.Put("A", "a");
  cache.Put("B", "b");
  EXPECT_TRUE(cache.Contains("A"));
  EXPECT_FALSE(cache.Contains("Z"));
  EXPECT_EQ(cache.Keys(), (std::vector<std::string>{"B", "A"})) << "A stays the oldest";
  EXPECT_FALSE(cache.Erase("Z"));
  std::string removed;
  EXPECT_TRUE(cache.Erase("B", &removed));
  EXPECT_EQ(removed, "b");
  EXPECT_FALSE(cache.Contains("B"));
  EXPECT_EQ(cache.Hits() + cache.Misses(), 0);
  cache.Put("C", "c");
  EXPECT_EQ(cache.Size(), 2u) << "the erased key freed its place";
  EXPECT_EQ(cache.Keys(), (std::vector<std::string>{"C", "A"}));
}

// Removal of a path whose writes must be scanned again: an absent path changes nothing, the
// statistics included; a cached one goes and the others keep their recency order.
TEST(CountingCacheTest, EraseOfAbsentAndCachedKeysInAFullerCache) {
  struct Case {
    const char* key;
    bool erased;
    std::vector<std::string> keysAfter;
  };
  const Case cases[] = {
      {"Z", false, {"D", "B", "C", "A"}},
      {"B", true, {"D", "C", "A"}},
      {"A", true, {"D", "B", "C"}},
      {"D", true, {"B", "C", "A"}},
  };
  for (const Case& c : cases) {
    TextCache cache(8, "Owner.cpp");
    for (const char* key : {"A", "B", "C", "D"}) cache.Put(key, key);
    EXPECT_EQ(Lookup(cache, "B"), "B");
    EXPECT_EQ(Lookup(cache, "X"), "<none>");
    cache.Put("D", "D");
    const auto hits = cache.Hits();
    const auto misses = cache.Misses();
    EXPECT_EQ(cache.Erase(c.key), c.erased) << c.key;
    EXPECT_EQ(cache.Keys(), c.keysAfter) << c.key;
    EXPECT_EQ(cache.Size(), c.keysAfter.size()) << c.key;
    EXPECT_EQ(cache.Hits(), hits) << c.key;
    EXPECT_EQ(cache.Misses(), misses) << c.key;
  }
}

TEST(CountingCacheTest, HandsTheEvictedEntryBackAndWalksMostRecentFirst) {
  TextCache cache(3, "Owner.cpp");
  TextCache::Eviction evicted;
  for (const char* key : {"A", "B", "C"}) {
    cache.Put(key, std::string(key) + "!", &evicted);
    EXPECT_FALSE(evicted.happened) << key;
  }
  EXPECT_EQ(Lookup(cache, "A"), "A!");
  cache.Put("B", "B2", &evicted);
  EXPECT_FALSE(evicted.happened) << "a replacement evicts nothing";
  cache.Put("D", "D!", &evicted);
  ASSERT_TRUE(evicted.happened);
  EXPECT_EQ(evicted.key, "C");
  EXPECT_EQ(evicted.value, "C!");
  std::vector<std::string> walked;
  cache.ForEach([&](const std::string& key, const std::string& value) {
    walked.push_back(key + "=" + value);
  });
  EXPECT_EQ(walked, (std::vector<std::string>{"D=D!", "B=B2", "A=A!"}));
  EXPECT_EQ(cache.Values(), (std::vector<std::string>{"D!", "B2", "A!"}));
}

TEST(CountingCacheTest, CreatedCachesLeaveTheRegistryWithTheirLastHolder) {
  auto cache = TextCache::Create(4, "QueueThread");
  const void* address = cache.get();
  EXPECT_TRUE(CacheRegistry::IsRegistered(address));
  EXPECT_EQ(cache->Capacity(), 4u);
  auto second = cache;
  cache.reset();
  EXPECT_TRUE(CacheRegistry::IsRegistered(address));
  second.reset();
  EXPECT_FALSE(CacheRegistry::IsRegistered(address));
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
