#include <gtest/gtest.h>

#include "SQLiteStorage.h"
#include "SqliteTool.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

SimpleSqlConfig MemoryConfig(uint64_t capacity) {
  SimpleSqlConfig config;
  config.kind = SimpleSqlConfig::Memory;
  config.capacity = capacity;
  return config;
}

TEST(SQLiteStorageTest, TheQuotaCountsReplacementsByTheirDifference) {
  SQLiteStorage store(MemoryConfig(10));
  ASSERT_EQ(store.Open(), StatusCode::Success);
  LogCapture log;
  struct Step {
    const char* key;
    size_t bytes;
    int32_t status;
    uint64_t used;
  };
  const Step steps[] = {
      {"a", 6, 0, 6},    {"b", 4, 0, 10},  // exactly the capacity
      {"c", 1, -10, 10},                   // one byte more
      {"a", 7, -10, 10}, {"a", 2, 0, 6},   // a replacement counts its growth only
      {"c", 4, 0, 10},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(store.Store("comp", step.key, 1, std::string(step.bytes, 'x')).value, step.status)
        << step.key << " " << step.bytes;
    EXPECT_EQ(store.GetUsedSize(), step.used) << step.key << " " << step.bytes;
  }
  EXPECT_EQ(log.Count("Could not store data for [comp c], not enough room"), 1u);
  EXPECT_EQ(store.Delete("comp", "b"), StatusCode::Success);
  EXPECT_EQ(store.GetUsedSize(), 6u);
  EXPECT_EQ(store.Delete("comp", "b"), StatusCode::NotFound);
  EXPECT_EQ(store.Store("", "k", 1, "x"), StatusCode::InvalidParameter);
}

TEST(SQLiteStorageTest, ReadsGiveTheBytesBackAndSayHowMuchRoomIsNeeded) {
  SQLiteStorage store(MemoryConfig(1000));
  ASSERT_EQ(store.Open(), StatusCode::Success);
  std::vector<KeyValueStore::Entry> entries;
  ASSERT_EQ(store.Enumerate(&entries), StatusCode::Success);
  EXPECT_TRUE(entries.empty());
  const std::string data("0123\0\x01\xff" "789", 10);
  ASSERT_EQ(store.Store("comp", "key'; --", 7, data), StatusCode::Success);

  uint64_t size = 0;
  char buffer[16] = {};
  EXPECT_EQ(store.ReadInto("comp", "key'; --", 7, buffer, &size), StatusCode::TooBig);
  EXPECT_EQ(size, 10u);
  size = sizeof buffer;
  ASSERT_EQ(store.ReadInto("comp", "key'; --", 7, buffer, &size), StatusCode::Success);
  EXPECT_EQ(std::string(buffer, 10), data);
  EXPECT_EQ(size, sizeof buffer);

  std::string out;
  EXPECT_EQ(store.ReadTyped("comp", "key'; --", 8, out), StatusCode::NotFound);
  ASSERT_EQ(store.ReadTyped("comp", "key'; --", 7, out), StatusCode::Success);
  EXPECT_EQ(out, data);
  int32_t type = 0;
  EXPECT_TRUE(store.GetDataType("comp", "key'; --", &type));
  EXPECT_EQ(type, 7);
  EXPECT_FALSE(store.GetDataType("comp", "other", &type));
  ASSERT_EQ(store.Enumerate(&entries), StatusCode::Success);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].key, "key'; --");
}

TEST(SQLiteStorageTest, AClosedStoreIsInvalidAndAMemoryDatabaseHasNoLog) {
  SQLiteStorage store(MemoryConfig(10));
  EXPECT_EQ(store.Store("comp", "k", 1, "x"), StatusCode::DatabaseIsInvalid);
  EXPECT_EQ(store.GetUsedSize(), 0u);
  ASSERT_EQ(store.Open(), StatusCode::Success);
  EXPECT_EQ(store.SetJournalMode(SQLiteStorage::JournalWal), StatusCode::ExternalFailure);
  EXPECT_EQ(store.JournalModeSet(), -1);
  EXPECT_EQ(store.SetJournalMode(3), StatusCode::InvalidParameter);
  EXPECT_EQ(store.CheckIntegrity(), StatusCode::Success);
  EXPECT_EQ(store.SetSynchronous(0), StatusCode::Success);
  EXPECT_EQ(store.SynchronousSet(), 0);
}

TEST(SQLiteStorageTest, AnOpenReaderTurnsTheFullCheckpointIntoOnePassiveOne) {
  SKIP_WITHOUT_SQLITE_TOOL();
  ScratchDir dir;
  SimpleSqlConfig config;
  config.path = dir / "wal.db";
  config.keepFiles = true;
  SQLiteStorage store(config);
  ASSERT_EQ(store.Open(), StatusCode::Success);
  ASSERT_EQ(store.SetJournalMode(SQLiteStorage::JournalWal), StatusCode::Success);
  ASSERT_EQ(store.Exec("CREATE TABLE T (A)"), StatusCode::Success);
  ASSERT_EQ(store.Exec("INSERT INTO T VALUES (1)"), StatusCode::Success);

  LogCapture log;
  EXPECT_EQ(store.Checkpoint(), StatusCode::Success);
  EXPECT_EQ(log.Count("Falling back to passive flush"), 0u);

  SqliteTool reader(config.path);
  ASSERT_TRUE(reader.SendAndWait("BEGIN; SELECT COUNT(*) FROM T;", "reading"));
  ASSERT_EQ(store.Exec("INSERT INTO T VALUES (2)"), StatusCode::Success);
  EXPECT_EQ(store.Checkpoint(), StatusCode::Success);
  EXPECT_EQ(log.Count("Could not perform full flush.  Falling back to passive flush."), 1u);
}

}  // namespace
