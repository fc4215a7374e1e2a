#include "TLogStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

const std::vector<Record> kThree = {
    {IdOf(1), "{\"event\":{\"kind\":\"event\"}}"},
    {IdOf(2), "{\"event\":{\"kind\":\"alert\"},\"message\":\"two\"}"},
    {IdOf(3), std::string(300, 'z')},
};

std::vector<Record> Numbered(size_t count, size_t size, size_t first = 0) {
  std::vector<Record> records;
  for (size_t i = first; i < first + count; ++i) records.push_back({IdOf(i), PayloadOf(i, size)});
  return records;
}

void AppendAll(TLogStore& store, const std::vector<Record>& records) {
  for (const Record& record : records)
    ASSERT_EQ(store.Append(record.id, record.payload.data(), record.payload.size()),
              StatusCode::Success);
}

std::vector<Record> Walk(TLogStore& store, StatusCode expected = StatusCode::Success) {
  Collector collector;
  EXPECT_EQ(store.ForEachRecord(Collector::Callback, &collector), expected);
  return collector.records;
}

std::vector<Record> WalkFile(const std::string& path, const KeyInfo& key,
                             StatusCode expected = StatusCode::Success) {
  TLogStore store;
  EXPECT_EQ(store.Open(path, key, true), StatusCode::Success);
  return Walk(store, expected);
}

class TLogStoreTest : public testing::Test {
 protected:
  std::string Path(const std::string& name = "store.log") const { return dir_ / name; }
  ScratchDir dir_;
  KeyInfo key_ = FixedKey();
};

TEST_F(TLogStoreTest, NewStoreIsTheSixteenByteHeaderOwnerOnly) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  EXPECT_EQ(ReadWhole(Path()), std::string("ODUC\x00\x02\x00\x00", 8) + std::string(8, '\0'));
  struct stat info;
  ASSERT_EQ(stat(Path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A writable store never takes over a file that is already there.
  TLogStore second;
  EXPECT_NE(second.Open(Path(), key_, false), StatusCode::Success);
}

// The format, pinned: three records under the fixed key, closed. The pinned bytes also decode
// with plain OpenSSL and LZ4 calls, and an independent encoding reads back through the store.
TEST_F(TLogStoreTest, ThreeRecordStoreMatchesTheGoldenFile) {
  {
    TLogStore store;
    ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
    AppendAll(store, kThree);
    ASSERT_EQ(store.Close(true), StatusCode::Success);
  }
  const std::string golden = ReadWhole(std::string(NORVANE_TEST_DATA_DIR) + "/three-records.log");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadWhole(Path()), golden);

  std::vector<Record> decoded = DecodeStore(golden, key_, true);
  EXPECT_EQ(decoded, kThree);

  WriteFileBytes(Path("independent.log"), EncodeStore(kThree, key_));
  EXPECT_EQ(WalkFile(Path("independent.log"), key_), kThree);
}

TEST_F(TLogStoreTest, WalksClosedSyncedAndLiveStores) {
  const std::vector<Record> records = Numbered(200, 700);
  struct Case {
    const char* name;
    bool sync;
    bool close;
  };
  for (const Case& c : {Case{"live", false, false}, Case{"synced", true, false},
                        Case{"closed", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string(c.name) + ".log");
    TLogStore store;
    ASSERT_EQ(store.Open(path, key_, false), StatusCode::Success);
    AppendAll(store, records);
    if (c.sync) {
      ASSERT_EQ(store.Sync(), StatusCode::Success);
    }
    if (c.close) {
      ASSERT_EQ(store.Close(false), StatusCode::Success);
      ASSERT_EQ(store.Open(path, key_, true), StatusCode::Success);
    }
    // The live walk sees what waits in the compressor and in the last cipher block.
    EXPECT_EQ(Walk(store), records);
    // The synced file alone, as a killed process leaves it, holds every record too.
    if (c.sync) {
      EXPECT_EQ(WalkFile(path, key_), records);
    }
  }
}

TEST_F(TLogStoreTest, LiveWalkSeesNothingAppendedAfterItsSnapshot) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  AppendAll(store, Numbered(3, 50));
  struct During {
    TLogStore* store;
    int appended = 0;
    static StatusCode Callback(const uint8_t*, uint32_t, const uint8_t*, int32_t*, void* self) {
      auto* during = static_cast<During*>(self);
      const std::string payload = PayloadOf(100 + during->appended, 50);
      during->store->Append(IdOf(100 + during->appended++), payload.data(), payload.size());
      return StatusCode::Success;
    }
  } during{&store};
  EXPECT_EQ(store.ForEachRecord(During::Callback, &during), StatusCode::Success);
  EXPECT_EQ(during.appended, 3);
  EXPECT_EQ(Walk(store).size(), 6u);
}

TEST_F(TLogStoreTest, SyncLeavesFillerThatWalksSkip) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  AppendAll(store, kThree);
  ASSERT_EQ(store.Sync(), StatusCode::Success);
  const std::string file = ReadWhole(Path());
  const std::vector<Record> raw = DecodeStore(file, key_, false);
  ASSERT_GT(raw.size(), kThree.size());
  EXPECT_EQ(std::vector<Record>(raw.begin(), raw.begin() + 3), kThree);
  for (size_t i = 3; i < raw.size(); ++i) {
    EXPECT_EQ(raw[i].kind, StoreFormat::kKindFiller);
    EXPECT_EQ(raw[i].payload, "");
  }
  EXPECT_EQ(Walk(store), kThree);
}

TEST_F(TLogStoreTest, OnlyFillerAndEmptyRecordsAreWithheld) {
  std::vector<Record> written = {
      {IdOf(1), "doc", StoreFormat::kKindDocument},
      {IdOf(2), "", StoreFormat::kKindDocument},
      {IdOf(3), "filler with bytes", StoreFormat::kKindFiller},
      {IdOf(4), "other kind", 7},
      {IdOf(5), "zero kind", 0},
  };
  WriteFileBytes(Path(), EncodeStore(written, key_));
  EXPECT_EQ(WalkFile(Path(), key_), (std::vector<Record>{written[0], written[3], written[4]}));
}

TEST_F(TLogStoreTest, StopFlagsEndOrRestartTheWalk) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  const std::vector<Record> records = Numbered(5, 40);
  AppendAll(store, records);
  Collector stopped;
  stopped.stopAt = 3;
  EXPECT_EQ(store.ForEachRecord(Collector::Callback, &stopped), StatusCode::Completed);
  EXPECT_EQ(stopped.records, std::vector<Record>(records.begin(), records.begin() + 3));

  Collector restarted;
  restarted.stopAt = 2;
  restarted.stopWith = 2;
  EXPECT_EQ(store.ForEachRecord(Collector::Callback, &restarted), StatusCode::Success);
  std::vector<Record> expected(records.begin(), records.begin() + 2);
  expected.insert(expected.end(), records.begin(), records.end());
  EXPECT_EQ(restarted.records, expected);
}

TEST_F(TLogStoreTest, WalkRefusesOtherVersionsAndMagic) {
  struct Case {
    const char* name;
    uint32_t version;
    bool badMagic;
  };
  for (const Case& c : {Case{"256", 256, false}, Case{"511", 511, false}, Case{"513", 513, false},
                        Case{"magic", 512, true}}) {
    SCOPED_TRACE(c.name);
    std::string bytes = EncodeStore(kThree, key_, c.version);
    if (c.badMagic) bytes[0] = 'X';
    WriteFileBytes(Path(), bytes);
    bool foreign = false;
    TLogStore store;
    ASSERT_EQ(store.Open(Path(), key_, true), StatusCode::Success);
    Collector collector;
    EXPECT_EQ(store.ForEachRecord(Collector::Callback, &collector, &foreign), StatusCode::InvalidFile);
    EXPECT_TRUE(foreign);
    EXPECT_TRUE(collector.records.empty());
  }
}

TEST_F(TLogStoreTest, DamageKeepsWhatDecodedAndRemovesOnlyForeignFiles) {
  const std::string whole = EncodeStore(Numbered(400, 300), key_);
  std::string flipped = whole;
  flipped[flipped.size() / 2] ^= 0x20;
  struct Case {
    const char* name;
    std::string bytes;
    KeyInfo key;
    StatusCode status;
    bool someRecords;
    bool removed;
    size_t notices;
    bool damagedRecord = false;
  };
  const std::vector<Case> cases = {
      {"cut off a block boundary", whole.substr(0, whole.size() - 5), key_, StatusCode::Success,
       true, false, 1},
      {"nothing after the header but a partial block", whole.substr(0, 16 + 7), key_,
       StatusCode::InvalidFile, false, false, 0},
      {"one damaged block in the middle", flipped, key_, StatusCode::TooBig, true, false, 1, true},
      {"wrong key", whole, FixedKey(9), StatusCode::InvalidFile, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(Path(), c.bytes);
    LogCapture log({LogInfo, LogError});
    const std::vector<Record> got = WalkFile(Path(), c.key, c.status);
    EXPECT_EQ(!got.empty(), c.someRecords);
    EXPECT_EQ(access(Path().c_str(), F_OK) != 0, c.removed);
    EXPECT_EQ(log.Count(Path() + " appears to be partially corrupted, some documents may not be searchable"),
              c.notices);
    const std::vector<Record> all = Numbered(400, 300);
    ASSERT_LE(got.size(), all.size());
    // Nothing checks a record's own bytes, so the one holding the damage still goes out; the
    // walk ends there instead of handing out what later blocks copied from it.
    const size_t intact = c.damagedRecord ? got.size() - 1 : got.size();
    EXPECT_EQ(std::vector<Record>(got.begin(), got.begin() + static_cast<long>(intact)),
              std::vector<Record>(all.begin(), all.begin() + static_cast<long>(intact)));
  }
}

// A store closed here must end in proper padding; the same damage is only noted as corruption
// when it hits such a store.
TEST_F(TLogStoreTest, BadFinalBlockOfAStoreClosedHereIsReportedAsCorruption) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  const std::vector<Record> records = Numbered(300, 200);
  AppendAll(store, records);
  ASSERT_EQ(store.Close(false), StatusCode::Success);
  ASSERT_EQ(store.Open(Path(), key_, true), StatusCode::Success);
  std::string bytes = ReadWhole(Path());
  bytes[bytes.size() - 1] ^= 0x55;
  WriteFileBytes(Path(), bytes);
  LogCapture log({LogInfo});
  const std::vector<Record> got = Walk(store);
  EXPECT_EQ(got, records);
  EXPECT_EQ(log.Count("appears to be partially corrupted"), 1u);
}

TEST_F(TLogStoreTest, RecordAcrossReadsAndBlocksComesOutWholeOnce) {
  std::string big;
  uint32_t state = 1;
  for (size_t i = 0; i < 300000; ++i) {
    state = state * 1103515245 + 12345;
    big += static_cast<char>(state >> 16);
  }
  const std::vector<Record> records = {{IdOf(1), "small"}, {IdOf(2), big}, {IdOf(3), "after"}};
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close);
    const std::string path = Path(close ? "closed.log" : "live.log");
    TLogStore store;
    ASSERT_EQ(store.Open(path, key_, false), StatusCode::Success);
    AppendAll(store, records);
    if (close) {
      ASSERT_EQ(store.Close(false), StatusCode::Success);
      ASSERT_EQ(store.Open(path, key_, true), StatusCode::Success);
    }
    EXPECT_EQ(Walk(store), records);
  }
}

TEST_F(TLogStoreTest, AppendRefusals) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  const char byte = 'x';
  EXPECT_EQ(store.Append("short", &byte, 1), StatusCode::InvalidParameter);
  // Larger than any reader can hold; refused before a byte is read.
  EXPECT_EQ(store.Append(IdOf(1), &byte, StoreFormat::kMaxPayload + 1), StatusCode::TooBig);
  EXPECT_EQ(store.Append(IdOf(1), &byte, 1), StatusCode::Success);
  ASSERT_EQ(store.Close(false), StatusCode::Success);
  ASSERT_EQ(store.Open(Path(), key_, true), StatusCode::Success);
  EXPECT_EQ(store.Append(IdOf(2), &byte, 1), StatusCode::InvalidOperation);
  EXPECT_EQ(Walk(store), (std::vector<Record>{{IdOf(1), "x"}}));
}

// A kept reader goes on where it stopped, beginning with the record that stopped it, across
// appends, syncs and the store's closing.
TEST_F(TLogStoreTest, ResumedWalksHandOutOnlyNewRecords) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  const std::vector<Record> records = Numbered(60, 900);
  AppendAll(store, std::vector<Record>(records.begin(), records.begin() + 10));
  Collector first;
  first.stopAt = 4;
  EXPECT_EQ(store.ResumeRecords(Collector::Callback, &first), StatusCode::Completed);
  EXPECT_EQ(first.records.size(), 4u);

  Collector second;
  EXPECT_EQ(store.ResumeRecords(Collector::Callback, &second), StatusCode::Success);
  EXPECT_EQ(second.records, std::vector<Record>(records.begin() + 3, records.begin() + 10));

  AppendAll(store, std::vector<Record>(records.begin() + 10, records.begin() + 30));
  ASSERT_EQ(store.Sync(), StatusCode::Success);
  AppendAll(store, std::vector<Record>(records.begin() + 30, records.begin() + 45));
  Collector third;
  EXPECT_EQ(store.ResumeRecords(Collector::Callback, &third), StatusCode::Success);
  EXPECT_EQ(third.records, std::vector<Record>(records.begin() + 10, records.begin() + 45));

  AppendAll(store, std::vector<Record>(records.begin() + 45, records.end()));
  ASSERT_EQ(store.Close(false), StatusCode::Success);
  ASSERT_EQ(store.Open(Path(), key_, true), StatusCode::Success);
  Collector fourth;
  EXPECT_EQ(store.ResumeRecords(Collector::Callback, &fourth), StatusCode::Success);
  EXPECT_EQ(fourth.records, std::vector<Record>(records.begin() + 45, records.end()));

  Collector none;
  EXPECT_EQ(store.ResumeRecords(Collector::Callback, &none), StatusCode::Success);
  EXPECT_TRUE(none.records.empty());
  store.ForgetReader();
  EXPECT_EQ(store.ResumeRecords(Collector::Callback, &none), StatusCode::Success);
  EXPECT_EQ(none.records, records);
}

TEST_F(TLogStoreTest, ShutdownFlagEndsTheWalkBeforeTheNextRecord) {
  TLogStore store;
  ASSERT_EQ(store.Open(Path(), key_, false), StatusCode::Success);
  AppendAll(store, Numbered(5, 40));
  std::atomic<bool> stopping{true};
  TLogStore::SetShutdownFlag(&stopping);
  Collector collector;
  EXPECT_EQ(store.ForEachRecord(Collector::Callback, &collector), StatusCode::Completed);
  TLogStore::SetShutdownFlag(nullptr);
  EXPECT_TRUE(collector.records.empty());
}

}  // namespace
