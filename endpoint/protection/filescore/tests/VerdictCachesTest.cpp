#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "FileScoreCache.h"
#include "WriteSuppressionCache.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

constexpr uint64_t kMsToNs = 1000000;

class WriteSuppression : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(CLOCK_MONOTONIC, 1000000 * kMsToNs); }
  void Advance(uint64_t ms) { clock_.Advance(CLOCK_MONOTONIC, ms * kMsToNs); }
  uint64_t NowMs() const { return clock_.Get(CLOCK_MONOTONIC) / kMsToNs; }

  // The write numbers (from 1) that were suppressed, writing every intervalMs.
  std::vector<int> SuppressedWrites(const std::string& path, int writes, uint64_t intervalMs) {
    std::vector<int> suppressed;
    for (int write = 1; write <= writes; ++write) {
      if (write > 1) Advance(intervalMs);
      if (cache_.CheckAndTouch(path)) suppressed.push_back(write);
    }
    return suppressed;
  }

  FakeClock clock_;
  WriteSuppressionCache cache_;
};

TEST_F(WriteSuppression, FastWritesAreSuppressedFromTheEleventhUntilTheEntryIsFull) {
  // However fast, the first ten are scored.
  EXPECT_EQ(SuppressedWrites("/var/log/fast", 10, 0), std::vector<int>{});
  EXPECT_TRUE(cache_.CheckAndTouch("/var/log/fast"));

  // Every 100 ms: write 11 holds ten samples; write 502 finds 501 and starts over.
  const std::vector<int> suppressed = SuppressedWrites("/var/log/app", 502, 100);
  ASSERT_FALSE(suppressed.empty());
  EXPECT_EQ(suppressed.front(), 11);
  EXPECT_EQ(suppressed.back(), 501);
  EXPECT_EQ(suppressed.size(), 491u);
  EXPECT_FALSE(cache_.Contains("/var/log/app"));
  // The dropped write made no entry; the next one starts afresh, unsuppressed.
  Advance(100);
  EXPECT_FALSE(cache_.CheckAndTouch("/var/log/app"));
  EXPECT_TRUE(cache_.Contains("/var/log/app"));
}

TEST_F(WriteSuppression, MeanIntervalLimitIsInclusive) {
  // The first sample is the entry's own age (0 here); nine more follow.
  struct Case {
    const char* name;
    std::vector<uint64_t> intervals;
    bool suppressed;
  };
  const std::vector<Case> cases = {
      {"mean 500", {555, 555, 555, 555, 555, 555, 555, 555, 560}, true},
      {"mean 500.9 truncated", {556, 556, 556, 556, 556, 556, 556, 556, 561}, true},
      {"mean 501", {556, 556, 557, 557, 557, 557, 557, 557, 556}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/data/") + c.name;
    EXPECT_FALSE(cache_.CheckAndTouch(path));
    for (uint64_t interval : c.intervals) {
      Advance(interval);
      EXPECT_FALSE(cache_.CheckAndTouch(path));
    }
    Advance(10);
    EXPECT_EQ(cache_.CheckAndTouch(path), c.suppressed);
  }
}

TEST_F(WriteSuppression, FiveIdleSecondsDropTheEntryWithoutANewOne) {
  SuppressedWrites("/db/file", 12, 50);
  Advance(4999);
  EXPECT_TRUE(cache_.CheckAndTouch("/db/file"));
  Advance(5000);
  EXPECT_FALSE(cache_.CheckAndTouch("/db/file"));
  EXPECT_FALSE(cache_.Contains("/db/file"));
}

TEST_F(WriteSuppression, CapacityEvictsTheLeastRecentlyWrittenPath) {
  for (int index = 0; index < 4096; ++index) cache_.CheckAndTouch("/p/" + std::to_string(index));
  // Written again, /p/0 is no longer the oldest.
  cache_.CheckAndTouch("/p/0");
  EXPECT_EQ(cache_.Size(), 4096u);
  cache_.CheckAndTouch("/p/4096");
  EXPECT_EQ(cache_.Size(), 4096u);
  EXPECT_TRUE(cache_.Contains("/p/0"));
  EXPECT_FALSE(cache_.Contains("/p/1"));
  EXPECT_TRUE(cache_.Contains("/p/4096"));
}

TEST_F(WriteSuppression, PurgeRemovesExpiredEntriesAndSparesOnesWrittenAgain) {
  cache_.CheckAndTouch("/tmp/old");
  cache_.CheckAndTouch("/tmp/again");
  Advance(3000);
  cache_.CheckAndTouch("/tmp/fresh");
  Advance(2001);
  const std::vector<std::string> expired = cache_.ExpiredPaths(NowMs());
  EXPECT_EQ(expired.size(), 2u);
  // Written between the collection and the erasure: the first write drops the idle entry, the
  // second starts a new one.
  EXPECT_FALSE(cache_.CheckAndTouch("/tmp/again"));
  EXPECT_FALSE(cache_.CheckAndTouch("/tmp/again"));
  EXPECT_EQ(cache_.EraseExpired(expired, NowMs()), 1u);
  EXPECT_FALSE(cache_.Contains("/tmp/old"));
  EXPECT_TRUE(cache_.Contains("/tmp/again"));
  EXPECT_TRUE(cache_.Contains("/tmp/fresh"));

  std::atomic<bool> stopping{true};
  Advance(10000);
  cache_.PurgeExpired(&stopping);
  EXPECT_EQ(cache_.Size(), 2u);
  cache_.PurgeExpired(nullptr);
  EXPECT_EQ(cache_.Size(), 2u);
  stopping = false;
  cache_.PurgeExpired(&stopping);
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(WriteSuppression, ResetEmptiesBothCachesAndTheStatisticsLineCountsLookups) {
  LogCapture log;
  FileScoreCache scores;
  {
    WriteSuppressionCache counted;
    // 7 misses (the first write of each path), then 3 hits.
    for (int index = 0; index < 7; ++index) counted.CheckAndTouch("/c/" + std::to_string(index));
    for (int index = 0; index < 3; ++index) counted.CheckAndTouch("/c/0");
  }
  EXPECT_EQ(log.Count("Cache statistics: 3 Hits 7 Misses"), 1u);

  scores.Update("/bin/x", ScoredFileVersion{}, true, true);
  cache_.CheckAndTouch("/bin/x");
  cache_.Reset(&scores);
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_EQ(scores.Size(), 0u);
  EXPECT_EQ(scores.Hits() + scores.Misses(), 0);
  EXPECT_EQ(log.Count("Clearing the write suppression cache"), 1u);
}

ScoredFileVersion VersionOf(const std::string& path) {
  ScoredFileVersion version;
  FileInfo info;
  EXPECT_EQ(FileSystem::StatPath(path, info, true, -1), StatusCode::Success);
  version.device = info.device;
  version.inode = info.inode;
  version.size = info.size;
  version.modified = info.modified;
  version.changed = info.changed;
  return version;
}

TEST(FileScoreCacheMarks, MarksMergeForOneVersionAndNeverAllowAnotherVersion) {
  FileScoreCache cache;
  const ScoredFileVersion version{1, 2, 3, {4, 5}, {6, 7}, {}};
  FileScoreMarks marks;
  EXPECT_FALSE(cache.IsClean("/bin/tool", version, marks));

  cache.Update("/bin/tool", version, false, false);
  ASSERT_TRUE(cache.IsClean("/bin/tool", version, marks));
  EXPECT_FALSE(marks.cleanProduction || marks.cleanDiagnostic);

  cache.Update("/bin/tool", version, true, false);
  cache.Update("/bin/tool", version, false, true);
  cache.Update("/bin/tool", version, false, false);
  ASSERT_TRUE(cache.IsClean("/bin/tool", version, marks));
  EXPECT_TRUE(marks.cleanProduction && marks.cleanDiagnostic);

  struct Case {
    const char* name;
    void (*change)(ScoredFileVersion&);
  };
  const Case others[] = {
      {"device", [](ScoredFileVersion& v) { ++v.device; }},
      {"inode", [](ScoredFileVersion& v) { ++v.inode; }},
      {"size", [](ScoredFileVersion& v) { ++v.size; }},
      {"modified seconds", [](ScoredFileVersion& v) { ++v.modified.seconds; }},
      {"modified nanoseconds", [](ScoredFileVersion& v) { ++v.modified.nanoseconds; }},
      {"changed seconds", [](ScoredFileVersion& v) { ++v.changed.seconds; }},
      {"changed nanoseconds", [](ScoredFileVersion& v) { ++v.changed.nanoseconds; }},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    ScoredFileVersion other = version;
    c.change(other);
    EXPECT_FALSE(cache.IsClean("/bin/tool", other, marks));
  }
  // A verdict on a new version replaces the marks of the old one.
  ScoredFileVersion next = version;
  ++next.size;
  cache.Update("/bin/tool", next, false, true);
  ASSERT_TRUE(cache.IsClean("/bin/tool", next, marks));
  EXPECT_FALSE(marks.cleanProduction);
  EXPECT_FALSE(cache.IsClean("/bin/tool", version, marks));

  EXPECT_EQ(cache.Remove("/bin/tool"), StatusCode::Success);
  EXPECT_FALSE(cache.IsClean("/bin/tool", next, marks));
  EXPECT_EQ(cache.Remove(""), StatusCode::InvalidInput);
  cache.Update("", version, true, true);
  EXPECT_EQ(cache.Size(), 0u);
}

// Versions from fstat of real files: what replaces or shares a clean path is not clean.
TEST(FileScoreCacheMarks, RenameOverHardLinkAndRewriteAreOtherVersions) {
  ScratchDir dir;
  const std::string clean = dir.Put("tool", "clean content");
  const std::string other = dir.Put("other", "other content");
  FileScoreCache cache;
  cache.Update(clean, VersionOf(clean), true, true);
  FileScoreMarks marks;
  EXPECT_TRUE(cache.IsClean(clean, VersionOf(clean), marks));

  ASSERT_EQ(rename(other.c_str(), clean.c_str()), 0);
  EXPECT_FALSE(cache.IsClean(clean, VersionOf(clean), marks));

  cache.Update(clean, VersionOf(clean), true, true);
  const std::string link = dir / "link";
  ASSERT_EQ(::link(clean.c_str(), link.c_str()), 0);
  // The link count is part of the change time.
  EXPECT_FALSE(cache.IsClean(clean, VersionOf(clean), marks));

  // An old modification time, so that the rewrite's own time differs at any clock granularity.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, clean.c_str(), old, 0), 0);
  cache.Update(clean, VersionOf(clean), true, true);
  const ScoredFileVersion before = VersionOf(clean);
  FILE* file = fopen(clean.c_str(), "r+");
  ASSERT_NE(file, nullptr);
  fputs("OTHER", file);
  fflush(file);
  ScoredFileVersion during;
  EXPECT_EQ(ScoredFileVersion::FromDescriptor(fileno(file), during), StatusCode::Success);
  fclose(file);
  // Same size; only the times tell, and the write without a close is seen from the descriptor.
  EXPECT_EQ(during.size, before.size);
  EXPECT_FALSE(cache.IsClean(clean, during, marks));
  EXPECT_NE(ScoredFileVersion::FromDescriptor(-1, during), StatusCode::Success);
}

TEST(FileScoreCacheMarks, CapacityEvictsTheLeastRecentlyUsedPath) {
  FileScoreCache cache;
  const ScoredFileVersion version;
  for (int index = 0; index < 65536; ++index) {
    cache.Update("/f/" + std::to_string(index), version, true, false);
  }
  FileScoreMarks marks;
  // Looked up, /f/0 is no longer the oldest.
  EXPECT_TRUE(cache.IsClean("/f/0", version, marks));
  cache.Update("/f/65536", version, true, false);
  EXPECT_EQ(cache.Size(), 65536u);
  EXPECT_TRUE(cache.IsClean("/f/0", version, marks));
  EXPECT_FALSE(cache.IsClean("/f/1", version, marks));
  EXPECT_TRUE(cache.IsClean("/f/65536", version, marks));
}

}  // namespace

namespace {

// The intake checks and drops, the purge job erases and a configure resets, all at once; the
// score cache is read by the permission thread while the classify thread merges marks.
TEST(VerdictCachesShared, ConcurrentUseKeepsEachVersionsMarks) {
  WriteSuppressionCache writes(64);
  FileScoreCache scores(64);
  std::atomic<bool> stopping{false};
  std::atomic<bool> done{false};
  std::atomic<int> wrongMarks{0};
  const ScoredFileVersion judged{1, 1, 1, {1, 1}, {1, 1}, {}};
  const ScoredFileVersion other{1, 1, 2, {1, 1}, {1, 1}, {}};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; round < 20000; ++round) {
      writes.CheckAndTouch("/w/" + std::to_string(round % 100));
    }
    done = true;
  });
  threads.emplace_back([&] {
    while (!done) {
      writes.PurgeExpired(&stopping);
      writes.Reset(&scores);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < 20000; ++round) {
      const std::string path = "/s/" + std::to_string(round % 100);
      scores.Update(path, judged, true, false);
      scores.Update(path, other, false, false);
      if (round % 7 == 0) scores.Remove(path);
    }
  });
  threads.emplace_back([&] {
    FileScoreMarks marks;
    while (!done) {
      for (int index = 0; index < 100; ++index) {
        const std::string path = "/s/" + std::to_string(index);
        // The other version never has a production mark of its own.
        if (scores.IsClean(path, other, marks) && marks.cleanProduction) ++wrongMarks;
        if (scores.IsClean(path, judged, marks) && !marks.cleanProduction) ++wrongMarks;
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrongMarks.load(), 0);
  EXPECT_LE(writes.Size(), 64u);
  EXPECT_LE(scores.Size(), 64u);
}

}  // namespace
