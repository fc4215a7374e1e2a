#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Cron.h"
#include "Log.h"
#include "PlatformTime.h"
#include "ProcessCache.h"

namespace {

// Above the kernel's largest pid, so never a running process.
constexpr uint32_t kGonePid = 4194305;

std::vector<std::string> captured;

void Capture(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  captured.emplace_back(text);
}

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

TEST(PruneOrphans, DropsExpiredEntriesAndRetiresTheGoneProcesses) {
  ProcessCache cache;
  cache.RetentionSeconds = 60;
  const uint32_t self = static_cast<uint32_t>(getpid());
  auto alive = std::make_shared<ProcessCacheEntry>();
  auto gone = std::make_shared<ProcessCacheEntry>();
  cache.AddLive(self, alive);
  cache.AddLive(kGonePid, gone);
  cache.AddLive(kGonePid + 1, std::make_shared<ProcessCacheEntry>());
  cache.Retire(kGonePid + 1, 0);
  cache.AddLive(kGonePid + 2, std::make_shared<ProcessCacheEntry>());
  cache.Retire(kGonePid + 2, 600);

  captured.clear();
  Log::AddHandler(LogInfo, Capture);
  cache.PruneOrphans();
  Log::RemoveHandler(LogInfo, Capture);

  std::shared_ptr<ProcessCacheEntry> out;
  ASSERT_EQ(cache.FindByPid(self, out, false), StatusCode::Success);
  EXPECT_EQ(out, alive);
  EXPECT_EQ(cache.FindByPid(kGonePid, out, false), StatusCode::RequestedProcessWasNotFound);
  ASSERT_EQ(cache.FindByPid(kGonePid, out, true), StatusCode::Success) << "retired, not dropped";
  EXPECT_EQ(out, gone);
  EXPECT_GT(gone->ExpiryMs.load(), PlatformTime::GetMonotonicMs() + 50000);
  EXPECT_EQ(cache.Exited.Index.count(kGonePid + 1), 0u) << "expired";
  EXPECT_EQ(cache.Exited.Index.count(kGonePid + 2), 1u) << "not yet expired";
  EXPECT_EQ(cache.Exited.Index.size(), cache.Exited.Recency.size());
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_NE(captured[0].find("Pruned [1] expired and [1] orphaned"), std::string::npos)
      << captured[0];

  captured.clear();
  Log::AddHandler(LogInfo, Capture);
  cache.PruneOrphans();
  Log::RemoveHandler(LogInfo, Capture);
  EXPECT_TRUE(captured.empty()) << "nothing pruned, nothing logged";
}

TEST(PruneProcessCacheJob, PrunesTheProcessWideCacheFromCron) {
  ProcessCache& cache = ProcessCache::Global();
  cache.AddLive(kGonePid, std::make_shared<ProcessCacheEntry>());
  Cron cron(5);
  ASSERT_EQ(cron.AddJob(&PruneProcessCacheJob, nullptr, 1), StatusCode::Success);
  ASSERT_EQ(cron.Start(), StatusCode::Success);
  std::shared_ptr<ProcessCacheEntry> out;
  for (int i = 0; i < 5000 && cache.FindByPid(kGonePid, out, false) == StatusCode::Success; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cron.Stop();
  EXPECT_EQ(cache.FindByPid(kGonePid, out, false), StatusCode::RequestedProcessWasNotFound);
  EXPECT_EQ(cache.FindByPid(kGonePid, out, true), StatusCode::Success);
}

}  // namespace
