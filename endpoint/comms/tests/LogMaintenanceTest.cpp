#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "DocumentLogging.h"
#include "LogStorage.h"
#include "support/DocumentLogFixture.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

constexpr uint64_t kPruneTarget = 471859200;

// Takes every descriptor the process may still open, under a lowered soft limit, until destroyed.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    if (lowered.rlim_cur > 512) lowered.rlim_cur = 512;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    failedWith_ = errno;
  }
  ~DescriptorsExhausted() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  int FailedWith() const { return failedWith_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  int failedWith_ = 0;
};

class LogMaintenanceTest : public testing::Test {
 protected:
  void SetUp() override { LogStorage::GenerateKey(kTestHostId, DocumentLogging::kIvDigestByte, key_); }

  // A closed store of the given records, its file grown (sparse) to size when size is not 0.
  std::string Closed(const char* stamp, uint64_t first, uint64_t last, uint64_t size = 0,
                     std::vector<Record> extra = {}) {
    std::vector<Record> records;
    for (uint64_t n = first; n <= last; ++n) records.push_back({IdOf(n), PayloadOf(n, 50)});
    for (Record& record : extra) records.push_back(record);
    const std::string path = dir_ / (std::string("documents-") + stamp + ".log");
    WriteFileBytes(path, EncodeStore(records, key_));
    if (size != 0) { EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0); }
    return path;
  }
  void Load() { ASSERT_EQ(storage_.LoadExisting(dir_.Path(), key_), StatusCode::Success); }
  // A current store holding one document, synced, its file then grown to size.
  std::string Current(uint64_t size) {
    EXPECT_EQ(storage_.Append(IdOf(900), "current", 7), StatusCode::Success);
    EXPECT_EQ(storage_.SyncCurrent(), StatusCode::Success);
    const std::string path = storage_.CurrentStore()->Path();
    if (size != 0) { EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0); }
    return path;
  }
  bool Present(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  ScratchDir dir_;
  KeyInfo key_;
  LogStorage storage_;
};

TEST_F(LogMaintenanceTest, RolloverAtAFiftiethOfTheBudgetOrWhenTheStoreIsGone) {
  struct Case {
    const char* name;
    uint64_t size;
    bool removeFile;
    bool small;
    bool rolled;
  };
  const Case cases[] = {
      {"one byte below", 10485759, false, false, false},
      {"at the threshold", 10485760, false, false, true},
      {"file removed", 0, true, false, true},
      {"small rollover, below", 2620, false, true, false},
      {"small rollover, at", 2621, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    LogStorage storage;
    ASSERT_EQ(storage.LoadExisting(dir.Path(), key_), StatusCode::Success);
    ASSERT_EQ(storage.Append(IdOf(1), "one", 3), StatusCode::Success);
    ASSERT_EQ(storage.SyncCurrent(), StatusCode::Success);
    const std::string path = storage.CurrentStore()->Path();
    const std::shared_ptr<TLogStore> before = storage.CurrentStore();
    if (c.removeFile) { ASSERT_EQ(unlink(path.c_str()), 0); }
    if (c.size != 0) { ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0); }
    LogStorage::MaintenanceOptions options;
    options.smallRollover = c.small;
    storage.MaintenancePass(options);
    ASSERT_TRUE(storage.CurrentStore());
    EXPECT_EQ(storage.CurrentStore() != before, c.rolled);
    const auto closed = storage.ClosedStores();
    EXPECT_EQ(closed.size(), c.rolled && !c.removeFile ? 1u : 0u);
    if (!closed.empty()) { EXPECT_EQ(closed[0]->Path(), path); }
  }
}

TEST_F(LogMaintenanceTest, SizePruningDropsOldestStoresAboveNinetyPercentOfTheBudget) {
  struct Case {
    const char* name;
    uint64_t total;
    bool pruneFlushed;
    bool dropped;
    bool fileRemoved;
  };
  const Case cases[] = {
      {"exactly the target", kPruneTarget, true, false, false},
      {"one byte more", kPruneTarget + 1, true, true, true},
      {"one byte more, pruning off", kPruneTarget + 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto put = [&](const char* stamp, uint64_t first, uint64_t size) {
      const std::string path = dir / (std::string("documents-") + stamp + ".log");
      WriteFileBytes(path, EncodeStore({{IdOf(first), "x"}}, key_));
      EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
      return path;
    };
    const uint64_t current = 4096, oldestSize = 200000000;
    const std::string oldest = put("2024-01-01T000000", 1, oldestSize);
    const std::string newer = put("2024-01-01T000100", 2, c.total - oldestSize - current);
    LogStorage storage;
    ASSERT_EQ(storage.LoadExisting(dir.Path(), key_), StatusCode::Success);
    ASSERT_EQ(storage.Append(IdOf(3), "now", 3), StatusCode::Success);
    ASSERT_EQ(storage.SyncCurrent(), StatusCode::Success);
    ASSERT_EQ(truncate(storage.CurrentStore()->Path().c_str(), current), 0);
    LogCapture log;
    LogStorage::MaintenanceOptions options;
    options.pruneFlushed = c.pruneFlushed;
    storage.MaintenancePass(options);
    const auto closed = storage.ClosedStores();
    ASSERT_EQ(closed.size(), c.dropped ? 1u : 2u);
    EXPECT_EQ(closed.back()->Path(), newer);
    EXPECT_EQ(Present(oldest), !c.fileRemoved);
    EXPECT_TRUE(Present(newer));
    EXPECT_EQ(log.Count("Not pruning document log due to configuration"),
              c.dropped && !c.pruneFlushed ? 1u : 0u);
  }
}

// Only a store read through to its end with every record below the mark is removed.
TEST_F(LogMaintenanceTest, SyncedPruningRemovesStoresWhollyBelowTheMark) {
  const std::string sent = Closed("2024-01-01T000000", 1, 5);
  const std::string holdsMark = Closed("2024-01-01T000100", 6, 10);
  const std::string newer = Closed("2024-01-01T000200", 11, 12);
  // The reader stops at a record it cannot hold: what follows is unknown.
  Record unreadable{IdOf(4), "y"};
  unreadable.claimed = 0xFFFFFFF0u;
  const std::string unknown = Closed("2024-01-01T000300", 3, 3, 0, {unreadable});
  struct Case {
    const char* name;
    std::string mark;
    bool pruneFlushed;
    std::vector<bool> kept;  // sent, holdsMark, newer, unknown
  };
  const Case cases[] = {
      {"mark at record 10", IdOf(10), true, {false, true, true, true}},
      {"mark above everything", IdOf(99), true, {false, false, false, true}},
      {"empty mark", "", true, {true, true, true, true}},
      {"pruning off", IdOf(99), false, {true, true, true, true}},
      {"mis-sized mark", IdOf(99).substr(1), true, {true, true, true, true}},
  };
  const std::string files[] = {sent, holdsMark, newer, unknown};
  std::vector<std::string> bytes;
  for (const std::string& file : files) bytes.push_back(ReadWhole(file));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < 4; ++i) WriteFileBytes(files[i], bytes[i]);
    LogStorage storage;
    ASSERT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::Success);
    ASSERT_EQ(storage.ClosedStores().size(), 4u);
    LogStorage::MaintenanceOptions options;
    options.pruneFlushed = c.pruneFlushed;
    options.pruneUpToId = c.mark;
    storage.MaintenancePass(options);
    std::vector<bool> kept, inMap;
    for (size_t i = 0; i < 4; ++i) kept.push_back(Present(files[i]));
    EXPECT_EQ(kept, c.kept);
    size_t count = 0;
    for (bool k : c.kept) count += k;
    EXPECT_EQ(storage.ClosedStores().size(), count);
  }
}

TEST_F(LogMaintenanceTest, AStoreWhoseFileIsNoStoreAnyMoreLeavesTheLog) {
  const std::string gone = Closed("2024-01-01T000000", 1, 2);
  const std::string stays = Closed("2024-01-01T000100", 3, 4);
  Load();
  WriteFileBytes(gone, "garbage that is no store");
  LogCapture log;
  storage_.MaintenancePass({});
  EXPECT_FALSE(Present(gone));
  ASSERT_EQ(storage_.ClosedStores().size(), 1u);
  EXPECT_EQ(storage_.ClosedStores()[0]->Path(), stays);
  EXPECT_EQ(log.Count("Pruning invalid document log store"), 1u);
}

// Running out of descriptors proves nothing about a store: every one stays, on disk and in the
// log, is said once, and is replayed whole when descriptors come back.
TEST_F(LogMaintenanceTest, StoresThatCannotBeOpenedForLackOfDescriptorsStayAndReplayLater) {
  const std::string first = Closed("2024-01-01T000000", 1, 3);
  const std::string second = Closed("2024-01-01T000100", 4, 6);
  Load();
  const std::string current = Current(0);
  const char* marks[] = {"", "record 2"};
  LogCapture log;
  for (const char* mark : marks) {
    SCOPED_TRACE(*mark ? mark : "no mark");
    LogStorage::MaintenanceOptions options;
    if (*mark) options.pruneUpToId = IdOf(2);
    {
      DescriptorsExhausted exhausted;
      ASSERT_EQ(exhausted.FailedWith(), EMFILE);
      storage_.MaintenancePass(options);
    }
    EXPECT_TRUE(Present(first));
    EXPECT_TRUE(Present(second));
    EXPECT_TRUE(Present(current));
    EXPECT_EQ(storage_.ClosedStores().size(), 2u);
    ASSERT_TRUE(storage_.CurrentStore());
    EXPECT_EQ(storage_.CurrentStore()->Path(), current);
  }
  EXPECT_EQ(log.Count("Pruning invalid document log store"), 0u);
  EXPECT_EQ(log.Count("Could not examine document log store, keeping it: " + first), 1u);
  EXPECT_EQ(log.Count("Could not examine document log store, keeping it: " + current), 1u);

  Collector replayed;
  storage_.ForEachStore(Collector::Callback, &replayed);
  std::vector<std::string> ids;
  for (const Record& record : replayed.records) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{IdOf(1), IdOf(2), IdOf(3), IdOf(4), IdOf(5), IdOf(6),
                                           IdOf(900)}));
  // Once readable again, the synced store goes as it always would.
  LogStorage::MaintenanceOptions options;
  options.pruneUpToId = IdOf(4);
  storage_.MaintenancePass(options);
  EXPECT_FALSE(Present(first));
  EXPECT_TRUE(Present(second));
}

TEST_F(LogMaintenanceTest, IntervalIsFiftyShortPassesThenFiveMinutes) {
  struct Case {
    const char* name;
    int32_t start;
    bool small;
    std::vector<uint32_t> firstWaits;
    int32_t intervalAfter;
  };
  const Case cases[] = {
      {"default start", 5, false, std::vector<uint32_t>(50, 5), 300},
      {"start at 300", 300, false, std::vector<uint32_t>(50, 300), 300},
      {"small rollover", 5, true, std::vector<uint32_t>(50, 30), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int32_t> interval{c.start};
    DocumentLogging::MaintenanceSchedule schedule(c.start);
    std::vector<uint32_t> waits;
    for (int i = 0; i < 50; ++i) waits.push_back(schedule.NextWait(interval, c.small));
    EXPECT_EQ(waits, c.firstWaits);
    const uint32_t later = schedule.NextWait(interval, c.small);
    EXPECT_EQ(later, c.small ? 30u : 300u);
    EXPECT_EQ(schedule.NextWait(interval, c.small), later);
    EXPECT_EQ(interval.load(), c.intervalAfter);
  }
}

// The thread itself, its waits taken from the injected wait: 50 passes 5 s apart, then 300 s.
TEST_F(LogMaintenanceTest, TheThreadWaitsAsScheduledAndAStopEndsAWaitAtOnce) {
  TestSettings settings;
  settings.maxWaitMs = 1;
  DocumentLogging::Logger logger(TestEnvironment(dir_.Path(), settings));
  LogCapture log;
  ASSERT_EQ(logger.Start(), StatusCode::Success);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> locked(settings.waitsLock);
    return settings.waits.size() >= 55;
  }));
  logger.Stop();
  std::vector<uint32_t> waits;
  {
    std::lock_guard<std::mutex> locked(settings.waitsLock);
    waits = settings.waits;
  }
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i], i < 50 ? 5000u : 300000u) << i;
  EXPECT_EQ(logger.interval.load(), 300);
  EXPECT_GE(log.Count("Executing document logging maintenance routine"), 54u);

  // A real five-second wait, ended by the stop; the document is readable afterwards.
  settings.maxWaitMs = 600000;
  ASSERT_EQ(logger.Start(), StatusCode::Success);
  ASSERT_EQ(logger.Enqueue(RecordOf(EventOf(IdOf(1)))), StatusCode::Success);
  ASSERT_TRUE(WaitUntil([&] { return logger.queue.Size() == 0; }));
  const auto start = std::chrono::steady_clock::now();
  logger.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(IdsOnDisk(dir_ / "documents"), std::vector<std::string>{IdOf(1)});
}

TEST_F(LogMaintenanceTest, SmallRolloverShrinksTheBudgetOnce) {
  Load();
  Current(0);
  LogCapture log;
  LogStorage::MaintenanceOptions options;
  options.smallRollover = true;
  storage_.MaintenancePass(options);
  storage_.MaintenancePass(options);
  EXPECT_EQ(storage_.PruneSize(), LogStorage::kSmallPruneSize);
  EXPECT_EQ(log.Count("Setting document logging prune size to 5MB due to configuration"), 1u);
}

}  // namespace
