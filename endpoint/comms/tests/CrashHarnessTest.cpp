// Stores after the writer dies: killed at random moments, cut at every offset, zero-filled, or
// refused writes by the file size limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Dir.h"
#include "LogStorage.h"
#include "TLogStore.h"
#include "support/ScratchDir.h"
#include "support/StoreFiles.h"

namespace {

size_t SizeOf(uint64_t round, uint64_t n) {
  uint64_t x = round * 1000003 + n * 7919 + 17;
  x ^= x >> 13;
  x *= 0x9E3779B97F4A7C15ull;
  return 1 + (x >> 20) % 2500;
}

uint64_t IndexOf(const Record& record) { return std::stoull(record.id.substr(8)); }

// The walk gives records 0, 1, 2, ... each with its own payload, and nothing else.
void ExpectCleanPrefix(const std::vector<Record>& records, uint64_t round) {
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].id, IdOf(i)) << "record " << i;
    ASSERT_EQ(records[i].payload, PayloadOf(i, SizeOf(round, i))) << "record " << i;
  }
}

std::vector<Record> WalkPath(const std::string& path, const KeyInfo& key, StatusCode* status) {
  TLogStore store;
  EXPECT_EQ(store.Open(path, key, true), StatusCode::Success);
  Collector collector;
  *status = store.ForEachRecord(Collector::Callback, &collector);
  return collector.records;
}

void WriteAllTo(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n <= 0) _exit(3);
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

TEST(CrashHarnessTest, KilledWriterLeavesEverySyncedRecordAndNoGarbage) {
  ScratchDir dir;
  const KeyInfo key = FixedKey();
  std::mt19937 random(2024);
  uint64_t killedAfterSync = 0;
  for (uint64_t round = 0; round < 250; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir / ("crash-" + std::to_string(round) + ".log");
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(reports[0]);
      std::mt19937 childRandom(static_cast<uint32_t>(round));
      TLogStore store;
      if (store.Open(path, key, false) != StatusCode::Success) _exit(2);
      for (uint32_t n = 0; n < 100000; ++n) {
        const std::string payload = PayloadOf(n, SizeOf(round, n));
        if (store.Append(IdOf(n), payload.data(), payload.size()) != StatusCode::Success) _exit(4);
        if (childRandom() % 16 == 0) {
          if (store.Sync() != StatusCode::Success) _exit(5);
          const uint32_t count = n + 1;
          WriteAllTo(reports[1], &count, sizeof count);
        }
      }
      _exit(0);
    }
    close(reports[1]);
    uint32_t synced = 0, count = 0;
    // Three rounds in four wait for the writer's first sync, so a slow start on a loaded machine
    // still leaves most kills after one; the fourth kills at any moment, even before the file.
    if (round % 4 != 0) {
      pollfd first{reports[0], POLLIN, 0};
      if (poll(&first, 1, 60000) == 1 &&
          read(reports[0], &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        synced = count;
      } else {
        ADD_FAILURE() << "the writer never synced";
      }
    }
    usleep(1000 + random() % 40000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    while (read(reports[0], &count, sizeof count) == static_cast<ssize_t>(sizeof count))
      synced = std::max(synced, count);
    close(reports[0]);
    if (synced > 0) ++killedAfterSync;

    if (access(path.c_str(), F_OK) != 0) {
      EXPECT_EQ(synced, 0u) << "killed before it made its file";
      continue;
    }
    // Killed before its header was whole, a store reads as no store at all.
    const bool headerWritten = ReadWhole(path).size() >= StoreFormat::kHeaderSize;
    StatusCode walked;
    const std::vector<Record> records = WalkPath(path, key, &walked);
    EXPECT_EQ(walked, headerWritten ? StatusCode::Success : StatusCode::InvalidFile)
        << ReadWhole(path).size() << " bytes, synced " << synced;
    EXPECT_GE(records.size(), synced);
    ExpectCleanPrefix(records, round);
    if (HasFailure()) break;
    unlink(path.c_str());
  }
  // The harness is only worth something if most kills came after at least one sync.
  EXPECT_GT(killedAfterSync, 100u);
}

// A writer that died after a sync (the file as it stands) and one that closed its store.
struct Damaged {
  const char* name;
  bool close;
};

TEST(CrashHarnessTest, CutOrZeroFilledFilesStillGiveACleanPrefix) {
  ScratchDir dir;
  const KeyInfo key = FixedKey();
  const uint64_t round = 77;
  for (const Damaged& form : {Damaged{"synced", false}, Damaged{"closed", true}}) {
    SCOPED_TRACE(form.name);
    const std::string path = dir / (std::string(form.name) + ".log");
    uint64_t syncedSize = 0;
    const uint64_t total = 40;
    {
      TLogStore store;
      ASSERT_EQ(store.Open(path, key, false), StatusCode::Success);
      for (uint64_t n = 0; n < total; ++n) {
        const std::string payload = PayloadOf(n, SizeOf(round, n) / 8);
        ASSERT_EQ(store.Append(IdOf(n), payload.data(), payload.size()), StatusCode::Success);
      }
      if (form.close) {
        ASSERT_EQ(store.Close(true), StatusCode::Success);
      } else {
        ASSERT_EQ(store.Sync(), StatusCode::Success);
      }
      syncedSize = ReadWhole(path).size();
      // Copied before the store object ends, which would close it: the copy stands for the
      // file of a killed process.
      WriteFileBytes(dir / "copy.log", ReadWhole(path));
    }
    const std::string whole = ReadWhole(dir / "copy.log");
    ASSERT_EQ(whole.size(), syncedSize);
    auto check = [&](const std::string& bytes, const std::string& what, bool complete) {
      SCOPED_TRACE(what);
      const std::string cut = dir / "cut.log";
      WriteFileBytes(cut, bytes);
      StatusCode status;
      ASSERT_EQ(ReadWhole(cut), bytes);
      std::vector<Record> records = WalkPath(cut, key, &status);
      EXPECT_TRUE(status == StatusCode::Success || status == StatusCode::InvalidFile);
      EXPECT_EQ(access(cut.c_str(), F_OK), 0) << "a damaged store of ours is never removed";
      for (size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].id, IdOf(i));
        ASSERT_EQ(records[i].payload, PayloadOf(i, SizeOf(round, i) / 8));
      }
      if (complete) {
        EXPECT_EQ(records.size(), total);
      }
    };
    check(whole, "whole", true);
    for (uint64_t length = 16; length < whole.size(); ++length) {
      if (length % 16 != 0 && length % 2 == 0) continue;
      check(whole.substr(0, length), "cut at " + std::to_string(length), false);
      if (HasFailure()) return;
    }
    for (const size_t zeros : {1, 15, 16, 32, 100, 1000}) {
      // Zeros over the first block would read as a foreign key, which removes the file.
      if (zeros + 48 <= whole.size()) {
        std::string filled = whole;
        memset(filled.data() + filled.size() - zeros, 0, zeros);
        check(filled, "last " + std::to_string(zeros) + " bytes zeroed", false);
      }
      check(whole + std::string(zeros, '\0'), std::to_string(zeros) + " zero bytes appended",
            !form.close);
    }
  }
}

// In a child whose files may not grow past a limit: every refused write gives the store up and
// the directory goes on in a new one, without a record twice and without losing a synced one.
TEST(CrashHarnessTest, WritesRefusedByTheFileSizeLimitNeitherWedgeNorDuplicate) {
  struct Case {
    const char* name;
    bool syncEach;
    size_t size;
  };
  for (const Case& c : {Case{"sync after each record", true, 900},
                        Case{"blocks written by appends", false, 5000}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const KeyInfo key = FixedKey();
    const std::string storeDir = dir / "documents";
    const uint64_t total = 300;
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(reports[0]);
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{48 * 1024, 48 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      LogStorage storage;
      if (storage.LoadExisting(storeDir, key) != StatusCode::Success) _exit(3);
      std::vector<uint32_t> unconfirmed;
      std::mt19937 noise(5);
      for (uint32_t n = 0; n < total; ++n) {
        std::string payload = PayloadOf(n, c.size);
        // Incompressible bytes, so the limit strikes soon and appends fill blocks and write them.
        for (size_t i = 40; i < payload.size() - 3; ++i)
          payload[i] = static_cast<char>('a' + noise() % 26);
        const TLogStore* before = storage.CurrentStore().get();
        if (storage.Append(IdOf(n), payload.data(), payload.size()) != StatusCode::Success) _exit(4);
        if (storage.CurrentStore().get() != before) unconfirmed.clear();
        unconfirmed.push_back(n);
        if (!c.syncEach && n % 5 != 4) continue;
        auto sync = [&storage] {
          auto current = storage.CurrentStore();
          WriteLocked locked(storage.StorageLock());
          return current ? current->Sync() : StatusCode(StatusCode::InvalidState);
        };
        if (sync() == StatusCode::Success) {
          WriteAllTo(reports[1], unconfirmed.data(), unconfirmed.size() * sizeof(uint32_t));
        } else if (c.syncEach) {
          // The refused sync gave the store up with this record: it goes again, into a new one.
          if (storage.Append(IdOf(n), payload.data(), payload.size()) != StatusCode::Success ||
              sync() != StatusCode::Success)
            _exit(6);
          WriteAllTo(reports[1], &n, sizeof n);
        }
        unconfirmed.clear();
      }
      storage.CloseAll();
      _exit(0);
    }
    close(reports[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::set<uint32_t> confirmed;
    uint32_t n;
    while (read(reports[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) confirmed.insert(n);
    close(reports[0]);

    std::vector<std::string> files;
    ASSERT_EQ(Dir::List(storeDir, files, true), StatusCode::Success);
    EXPECT_GE(files.size(), 2u) << "the limit never struck";
    LogStorage reader;
    ASSERT_EQ(reader.LoadExisting(storeDir, key), StatusCode::Success);
    Collector collector;
    reader.ForEachStore(Collector::Callback, &collector);
    std::set<uint64_t> seen;
    uint64_t previous = 0;
    for (size_t i = 0; i < collector.records.size(); ++i) {
      const uint64_t index = IndexOf(collector.records[i]);
      if (i > 0) {
        EXPECT_GT(index, previous) << "out of order or twice";
      }
      previous = index;
      seen.insert(index);
    }
    for (const uint32_t index : confirmed) EXPECT_TRUE(seen.count(index)) << "lost " << index;
    if (c.syncEach) {
      EXPECT_EQ(seen.size(), total);
    }
    EXPECT_GE(confirmed.size(), total / 4);
  }
}

}  // namespace
