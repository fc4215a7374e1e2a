#include "LogStorage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTime.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

std::string Name(const char* stamp) { return std::string("documents-") + stamp + ".log"; }

std::vector<std::string> Ids(const std::vector<Record>& records) {
  std::vector<std::string> ids;
  for (const Record& record : records) ids.push_back(record.id);
  return ids;
}

std::vector<std::string> FirstIds(LogStorage& storage) {
  std::vector<std::string> ids;
  for (const auto& store : storage.ClosedStores()) ids.push_back(store->FirstId());
  return ids;
}

class LogStorageTest : public testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& bytes) const {
    WriteFileBytes(dir_ / name, bytes);
    return dir_ / name;
  }
  std::string Store(const std::string& name, uint64_t firstId, size_t count = 2) const {
    std::vector<Record> records;
    for (uint64_t n = firstId; n < firstId + count; ++n) records.push_back({IdOf(n), PayloadOf(n, 60)});
    return Put(name, EncodeStore(records, key_));
  }
  bool Present(const std::string& name) const { return access((dir_ / name).c_str(), F_OK) == 0; }

  ScratchDir dir_;
  KeyInfo key_ = FixedKey();
};

// Only proof that a file is no store of this key removes it: a store that merely cannot be read
// through (a record above the ceiling, a cut end) stays.
TEST_F(LogStorageTest, LoadingRemovesOnlyFilesThatAreNotStoresOfThisKey) {
  const std::string good = EncodeStore({{IdOf(5), "x"}}, key_);
  struct Case {
    std::string name;
    std::string bytes;
    bool kept;
  };
  std::string magic = good;
  magic[1] = 'X';
  const std::vector<Case> cases = {
      {Name("2024-01-02T030405"), good, true},
      {Name("2024-01-02T030406"), good.substr(0, 10), false},
      {Name("2024-01-02T030407"), good.substr(0, 16), false},
      {Name("2024-01-02T030408"), magic, false},
      {Name("2024-01-02T030409"), EncodeStore({{IdOf(6), "x"}}, key_, 256), false},
      {Name("2024-01-02T030410"), EncodeStore({{IdOf(6), "x"}}, key_, 511), false},
      {Name("2024-01-02T030411"), EncodeStore({{IdOf(6), "x"}}, key_, 513), false},
      {"notes.txt", "just some text that is long enough", false},
      {Name("2024-01-02T030412"), EncodeStore({{IdOf(7), "x"}}, FixedKey(9)), false},
      {Name("2024-02-30T250000"), good, false},
      {Name("2024-01-02T030413"), EncodeStore({{IdOf(8), "x", -3, 0xFFFFFFF0u}}, key_), true},
      {Name("2024-01-02T030414"), good.substr(0, 16 + 7), true},
  };
  for (const Case& c : cases) Put(c.name, c.bytes);
  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::Success);
  for (const Case& c : cases) EXPECT_EQ(Present(c.name), c.kept) << c.name;
  EXPECT_EQ(storage.ClosedStores().size(), 3u);
  EXPECT_TRUE(storage.PendingRemovals().empty());
  EXPECT_EQ(storage.PruneSize(), 524288000u);
  EXPECT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::InvalidState);
}

TEST_F(LogStorageTest, LoadingAMissingOrUnnamedDirectory) {
  LogStorage storage;
  EXPECT_EQ(storage.LoadExisting("", key_), StatusCode::InvalidParameter);
  LogCapture log({LogInfo});
  EXPECT_EQ(storage.LoadExisting(dir_ / "absent", key_), StatusCode::Success);
  EXPECT_EQ(log.Count("document log directory doesn't exist (this is ok)"), 1u);
  // Nothing was scanned, so a later load is still allowed.
  EXPECT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::Success);
}

// Names come from the local clock, which steps and repeats an hour each autumn; the ids inside
// keep growing, so they give the order.
TEST_F(LogStorageTest, StoresWalkInTheOrderOfTheirFirstIdsWhateverTheirNames) {
  const char* oldTz = getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Store(Name("2024-10-27T023000"), 100);  // the hour that comes twice
  Store(Name("2024-10-27T021500"), 300);
  Store(Name("2024-07-01T120000"), 500);  // summer time
  Store(Name("2024-01-00T000000"), 700);  // the same second as the next name
  Store(Name("2023-12-31T000000"), 50);
  Put(Name("2030-01-01T000000"), EncodeStore({}, key_));  // no record: walks first
  uint32_t a = 0, b = 0;
  EXPECT_EQ(LogStorage::NameTime(Name("2024-01-00T000000"), a), StatusCode::Success);
  EXPECT_EQ(LogStorage::NameTime(Name("2023-12-31T000000"), b), StatusCode::Success);
  EXPECT_EQ(a, b);

  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::Success);
  EXPECT_EQ(FirstIds(storage), (std::vector<std::string>{"", IdOf(50), IdOf(100), IdOf(300),
                                                         IdOf(500), IdOf(700)}));
  Collector collector;
  storage.ForEachStore(Collector::Callback, &collector);
  EXPECT_EQ(Ids(collector.records),
            (std::vector<std::string>{IdOf(50), IdOf(51), IdOf(100), IdOf(101), IdOf(300),
                                      IdOf(301), IdOf(500), IdOf(501), IdOf(700), IdOf(701)}));
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(LogStorageTest, NameFieldsAndBounds) {
  struct Case {
    const char* name;
    bool valid;
  };
  for (const Case& c : {Case{"2024-02-30T235959", true}, Case{"2024-00-00T000000", true},
                        Case{"2024-12-31T236061", true}, Case{"2024-13-01T000000", false},
                        Case{"2024-01-32T000000", false}, Case{"2024-01-01T240000", false},
                        Case{"2024-01-01T006100", false}, Case{"2024-01-01T000062", false},
                        Case{"1969-12-31T235959", false}, Case{"2024-0a-01T000000", false}}) {
    uint32_t seconds = 0;
    EXPECT_EQ(LogStorage::NameTime("/x/" + Name(c.name), seconds) == StatusCode::Success, c.valid)
        << c.name;
  }
  uint32_t seconds = 0;
  EXPECT_EQ(LogStorage::NameTime("documents-2024-01-01T00000.log", seconds), StatusCode::InvalidInput);
  uint16_t field = 9;
  EXPECT_EQ(LogStorage::ParseNameField("0000", 4, field), StatusCode::Success);
  EXPECT_EQ(field, 0);
  EXPECT_EQ(LogStorage::ParseNameField("0042", 4, field), StatusCode::Success);
  EXPECT_EQ(field, 42);
  EXPECT_NE(LogStorage::ParseNameField("4x", 2, field), StatusCode::Success);
}

TEST_F(LogStorageTest, WalkSkipsStoresThatFailAndStopsWhereTheCallbackSaysSo) {
  Store(Name("2024-01-01T000001"), 10);
  Put(Name("2024-01-01T000002"), EncodeStore({{IdOf(20), "x", -3, 0xFFFFFFF0u}}, key_));
  Store(Name("2024-01-01T000003"), 30);
  Store(Name("2024-01-01T000004"), 40);
  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::Success);
  ASSERT_EQ(storage.ClosedStores().size(), 4u);
  ASSERT_EQ(storage.Append(IdOf(50), "current", 7), StatusCode::Success);

  Collector all;
  storage.ForEachStore(Collector::Callback, &all);
  EXPECT_EQ(Ids(all.records), (std::vector<std::string>{IdOf(10), IdOf(11), IdOf(30), IdOf(31),
                                                         IdOf(40), IdOf(41), IdOf(50)}));
  Collector stopped;
  stopped.stopAt = 3;  // in the third store
  storage.ForEachStore(Collector::Callback, &stopped);
  EXPECT_EQ(Ids(stopped.records), (std::vector<std::string>{IdOf(10), IdOf(11), IdOf(30)}));
}

TEST_F(LogStorageTest, WalkOfNothingSaysSoAndCallsNothing) {
  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::Success);
  LogCapture log({LogDebug});
  Collector collector;
  storage.ForEachStore(Collector::Callback, &collector);
  EXPECT_TRUE(collector.records.empty());
  EXPECT_EQ(log.Count("No saved documents available"), 1u);
}

TEST_F(LogStorageTest, ResumedWalksGoOnAcrossStoresAndTheirRetirement) {
  Store(Name("2024-01-01T000001"), 10, 3);
  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_.Path(), key_), StatusCode::Success);
  for (uint64_t n = 20; n < 23; ++n) ASSERT_EQ(storage.Append(IdOf(n), "doc", 3), StatusCode::Success);
  Collector first;
  first.stopAt = 2;
  storage.ForEachStore(Collector::Callback, &first, true);
  EXPECT_EQ(Ids(first.records), (std::vector<std::string>{IdOf(10), IdOf(11)}));
  {
    WriteLocked locked(storage.StorageLock());
    ASSERT_EQ(storage.RetireCurrentStore(), StatusCode::Success);
  }
  ASSERT_EQ(storage.Append(IdOf(30), "doc", 3), StatusCode::Success);
  Collector second;
  storage.ForEachStore(Collector::Callback, &second, true);
  EXPECT_EQ(Ids(second.records),
            (std::vector<std::string>{IdOf(11), IdOf(12), IdOf(20), IdOf(21), IdOf(22), IdOf(30)}));
  Collector third;
  storage.ForEachStore(Collector::Callback, &third, true);
  EXPECT_TRUE(third.records.empty());
}

timespec fixedNow{1700000000, 0};
int FixedClock(clockid_t, timespec* out) {
  *out = fixedNow;
  return 0;
}

// With the clock standing still every new store still gets its own name, and retired stores
// never take each other's place.
TEST_F(LogStorageTest, StoresMadeInOneSecondGetTheirOwnNamesAndEntries) {
  PlatformTime::SetClockFunction(FixedClock);
  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_ / "documents", key_), StatusCode::Success);
  LogCapture log({LogInfo});
  for (uint64_t n = 0; n < 3; ++n) {
    ASSERT_EQ(storage.Append(IdOf(n), "doc", 3), StatusCode::Success);
    WriteLocked locked(storage.StorageLock());
    ASSERT_EQ(storage.RetireCurrentStore(), StatusCode::Success);
  }
  PlatformTime::SetClockFunction(nullptr);
  EXPECT_EQ(log.Count("Event log conflict for"), 3u);  // 1 + 2 for the second and third
  EXPECT_EQ(FirstIds(storage), (std::vector<std::string>{IdOf(0), IdOf(1), IdOf(2)}));
  std::vector<std::string> paths;
  for (const auto& store : storage.ClosedStores()) paths.push_back(store->Path());
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
  storage.CloseAll();
  LogStorage reloaded;
  ASSERT_EQ(reloaded.LoadExisting(dir_ / "documents", key_), StatusCode::Success);
  EXPECT_EQ(FirstIds(reloaded), (std::vector<std::string>{IdOf(0), IdOf(1), IdOf(2)}));
}

TEST_F(LogStorageTest, AppendOfNothingWritesNothing) {
  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_ / "documents", key_), StatusCode::Success);
  EXPECT_EQ(storage.Append(IdOf(1), "", 0), StatusCode::Success);
  EXPECT_EQ(storage.CurrentStore(), nullptr);
  EXPECT_EQ(storage.Append(IdOf(1), "x", StoreFormat::kMaxPayload + 1), StatusCode::TooBig);
}

// The writer appends while the replay keeps resuming its walk of the live store: every document
// comes out once, in order, whatever the moment each snapshot was taken.
TEST_F(LogStorageTest, ResumedWalksBesideAWriterSeeEveryDocumentOnceInOrder) {
  LogStorage storage;
  ASSERT_EQ(storage.LoadExisting(dir_ / "documents", key_), StatusCode::Success);
  const uint64_t total = 3000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t n = 0; n < total; ++n) {
      const std::string payload = PayloadOf(n, 300);
      EXPECT_EQ(storage.Append(IdOf(n), payload.data(), payload.size()), StatusCode::Success);
      if (n % 500 == 499) {
        auto current = storage.CurrentStore();
        WriteLocked locked(storage.StorageLock());
        if (n % 1000 == 999)
          EXPECT_EQ(storage.RetireCurrentStore(), StatusCode::Success);
        else
          EXPECT_EQ(current->Sync(), StatusCode::Success);
      }
    }
    done = true;
  });
  std::vector<std::string> seen;
  struct Resume {
    std::vector<std::string>* seen;
    static StatusCode Take(const uint8_t*, uint32_t, const uint8_t* id, int32_t* stop, void* self) {
      auto* list = static_cast<Resume*>(self)->seen;
      const std::string text(reinterpret_cast<const char*>(id), 24);
      // The record that stopped a pass comes again first in the next.
      if (!list->empty() && list->back() == text) return StatusCode::Success;
      list->push_back(text);
      *stop = list->size() % 97 == 0 ? 1 : 0;
      return StatusCode::Success;
    }
  } resume{&seen};
  while (!done) storage.ForEachStore(Resume::Take, &resume, true);
  writer.join();
  for (size_t before = SIZE_MAX; before != seen.size();) {
    before = seen.size();
    storage.ForEachStore(Resume::Take, &resume, true);
  }
  ASSERT_EQ(seen.size(), total);
  for (uint64_t n = 0; n < total; ++n) ASSERT_EQ(seen[n], IdOf(n));
}

}  // namespace
