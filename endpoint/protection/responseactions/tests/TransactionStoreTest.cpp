#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "InstallPaths.h"
#include "ResponseActionTransaction.h"
#include "TransactionStore.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/ResponseActionsFixture.h"

namespace {

using ResponseActions::CountedTransaction;

class TransactionStoreTest : public ResponseActionsFixture {
 protected:
  std::string TypeDirectory(const std::string& type = "upload") {
    std::string path;
    EXPECT_EQ(ResponseActions::MakeTypeDirectory(type, path), StatusCode::Success);
    return path;
  }
  // A transaction stored in state 2 in its own directory.
  CountedTransaction Stored(const std::string& id, bool countsExpiry) {
    CountedTransaction transaction(countsExpiry, countsExpiry ? 4 : 3);
    EXPECT_EQ(ResponseActions::MakeTransactionDirectory("get-file", TypeDirectory("get-file"), id, false,
                                                        transaction.directory),
              StatusCode::Success);
    transaction.state = 2;
    transaction.actionId = id;
    transaction.startedAt = "2026-12-16T09:00:00Z";
    EXPECT_EQ(ResponseActions::SaveState(transaction), StatusCode::Success);
    return transaction;
  }
  // The transaction as a restart reads it back from its directory.
  static CountedTransaction Reloaded(const CountedTransaction& stored, bool countsExpiry) {
    CountedTransaction loaded(countsExpiry, countsExpiry ? 4 : 3);
    Value::Map map;
    EXPECT_EQ(ResponseActions::LoadStateFile(stored.directory, map), StatusCode::Success);
    EXPECT_EQ(loaded.FromMap(map), StatusCode::Success);
    loaded.directory = stored.directory;
    return loaded;
  }
};

TEST_F(TransactionStoreTest, SecondActionWithTheSameIdGetsTheSuffixAndAThirdIsRefused) {
  const std::string type = TypeDirectory();
  std::string first, second, third;
  EXPECT_EQ(ResponseActions::MakeTransactionDirectory("upload", type, "a1", false, first), StatusCode::Success);
  EXPECT_EQ(ResponseActions::MakeTransactionDirectory("upload", type, "a1", false, second), StatusCode::Success);
  LogCapture log;
  EXPECT_EQ(ResponseActions::MakeTransactionDirectory("upload", type, "a1", false, third),
            StatusCode::ExternalFailure);
  EXPECT_EQ(first, type + "/a1");
  EXPECT_EQ(second, type + "/a1-1");
  EXPECT_TRUE(std::filesystem::is_directory(second));
  EXPECT_EQ(log.Count("Cannot make 'upload'"), 1u);
}

TEST_F(TransactionStoreTest, UnsafeActionIdsAreRefusedBeforeAnythingIsMade) {
  const std::string type = TypeDirectory();
  const std::string unsafe[] = {"", ".", "..", "../escape", "a/b", std::string("a\0b", 3),
                                std::string(254, 'x')};
  for (const std::string& id : unsafe) {
    std::string path;
    EXPECT_EQ(ResponseActions::MakeTransactionDirectory("upload", type, id, true, path), StatusCode::InvalidInput)
        << id;
  }
  EXPECT_TRUE(std::filesystem::is_empty(type));
  EXPECT_FALSE(std::filesystem::exists(root / "state/escape"));
  std::string longest;
  EXPECT_EQ(ResponseActions::MakeTransactionDirectory("upload", type, std::string(253, 'x'), false, longest),
            StatusCode::Success);
  EXPECT_TRUE(ResponseActions::IsSafeActionId("..."));
}

TEST_F(TransactionStoreTest, StoreReplacesAStaleCopyAndAFailedWriteKeepsTheStoredState) {
  CountedTransaction transaction = Stored("t1", true);
  const std::string stateFile = transaction.directory + "/state.json";
  const std::string copy = transaction.directory + "/state.json.1";
  // A write cut short before: a longer stale copy beside the stored state.
  std::ofstream(copy) << std::string(4096, '{');
  transaction.serverBusyCount = 5;
  ASSERT_EQ(ResponseActions::SaveState(transaction), StatusCode::Success);
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_EQ(Reloaded(transaction, true).serverBusyCount, 5u);

  // The copy cannot be opened: nothing changes on disk.
  ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
  transaction.serverBusyCount = 9;
  EXPECT_EQ(ResponseActions::SaveState(transaction), StatusCode::IoError);
  EXPECT_EQ(Reloaded(transaction, true).serverBusyCount, 5u);
  // A link planted in place of the copy is not written through.
  ASSERT_EQ(rmdir(copy.c_str()), 0);
  const std::string victim = root.Put("victim", "kept");
  ASSERT_EQ(symlink(victim.c_str(), copy.c_str()), 0);
  EXPECT_EQ(ResponseActions::SaveState(transaction), StatusCode::IoError);
  EXPECT_EQ(ReadWhole(victim), "kept");
  EXPECT_TRUE(std::filesystem::exists(stateFile));
}

TEST_F(TransactionStoreTest, BusyAnswersCountAcrossARestart) {
  CountedTransaction transaction = Stored("busy", true);
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(transaction.CountFailure(0, ""), StatusCode::Success);
  }
  CountedTransaction resumed = Reloaded(transaction, true);
  EXPECT_EQ(resumed.serverBusyCount, 100u);
  for (uint32_t i = 100; i < 191; ++i) {
    ASSERT_EQ(resumed.CountFailure(0, ""), StatusCode::Success) << i;
  }
  EXPECT_EQ(resumed.CountFailure(0, ""), StatusCode::Timeout);
  EXPECT_EQ(Reloaded(resumed, true).serverBusyCount, 192u);
}

TEST_F(TransactionStoreTest, ExpiriesAndTheFinishCountByType) {
  CountedTransaction upload = Stored("up", true);
  EXPECT_EQ(upload.CountFailure(1, ""), StatusCode::Success);
  CountedTransaction resumed = Reloaded(upload, true);
  EXPECT_EQ(resumed.CountFailure(1, ""), StatusCode::Success);
  EXPECT_EQ(resumed.CountFailure(1, ""), StatusCode::TransactionExpired);

  CountedTransaction download = Stored("down", false);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(download.CountFailure(1, ""), StatusCode::Success);
  }
  EXPECT_EQ(Reloaded(download, false).uploadExpiredCount, 0u);
  EXPECT_EQ(download.CountFailure(2, "file-9"), StatusCode::Success);
  const CountedTransaction finished = Reloaded(download, false);
  EXPECT_TRUE(finished.done);
  EXPECT_EQ(finished.state, 3u);
  EXPECT_EQ(finished.fileId, "file-9");

  // A count that cannot be stored is the caller's answer.
  std::filesystem::remove_all(upload.directory);
  EXPECT_EQ(upload.CountFailure(0, ""), StatusCode::IoError);
}

TEST_F(TransactionStoreTest, ResumeDiscardsUnreadableStatesAndLogsStrayFiles) {
  const std::string type = TypeDirectory();
  const auto dir = [&](const std::string& name, const std::string& state) {
    std::filesystem::create_directory(type + "/" + name);
    if (!state.empty()) std::ofstream(type + "/" + name + "/state.json") << state;
    return type + "/" + name;
  };
  const std::string good =
      R"({"version":1,"state":2,"action_id":"ok","started_at":"2026-12-16T09:00:00Z","comment":"",)"
      R"("server_busy_count":3,"download_done":false,"file_id":""})";
  dir("ok", good);
  struct Case {
    const char* name;
    std::string state;
  };
  const Case discarded[] = {
      {"corrupt", "{not json"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"version2", R"({"version":2,"state":2,"action_id":"v","started_at":"2026-12-16T09:00:00Z","comment":"",)"
                   R"("server_busy_count":0,"download_done":false,"file_id":""})"},
      {"state1", R"({"version":1,"state":1,"action_id":"s","started_at":"2026-12-16T09:00:00Z","comment":"",)"
                 R"("server_busy_count":0,"download_done":false,"file_id":""})"},
      {"noid", R"({"version":1,"state":2,"action_id":"","started_at":"2026-12-16T09:00:00Z","comment":"",)"
               R"("server_busy_count":0,"download_done":false,"file_id":""})"},
      {"nocount", R"({"version":1,"state":2,"action_id":"n","started_at":"2026-12-16T09:00:00Z","comment":""})"},
      {"copyonly", ""},
  };
  for (const Case& c : discarded) dir(c.name, c.state);
  std::ofstream(type + "/copyonly/state.json.1") << good;
  root.Put("state/upload/stray.txt", "left alone");

  for (int start = 0; start < 2; ++start) {
    LogCapture log;
    std::vector<std::string> loaded;
    ASSERT_EQ(ResponseActions::ResumeTypeDirectory("upload",
                                                   [&](const std::string& directory, const Value::Map& map) {
                                                     CountedTransaction t(false, 3);
                                                     const StatusCode status = t.FromMap(map);
                                                     if (status == StatusCode::Success) loaded.push_back(directory);
                                                     return status;
                                                   }),
              StatusCode::Success);
    EXPECT_EQ(loaded, std::vector<std::string>{type + "/ok"});
    EXPECT_EQ(log.Count("Unexpected file in 'upload' state directory: stray.txt"), 1u);
    EXPECT_EQ(log.Count("Unable to resume 'upload' transaction"), start == 0 ? std::size(discarded) : 0u);
  }
  for (const Case& c : discarded) {
    EXPECT_FALSE(std::filesystem::exists(type + "/" + c.name)) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(type + "/stray.txt"));
}

TEST(StartedBeforeTest, OrdersByInstant) {
  struct Case {
    const char* a;
    const char* b;
    bool before;
  };
  const Case cases[] = {
      {"2026-12-16T09:00:00Z", "2026-12-16T09:00:01Z", true},
      {"2026-12-16T09:00:01Z", "2026-12-16T09:00:00Z", false},
      {"2026-12-16T09:00:00Z", "2026-12-16T09:00:00Z", false},
      {"2025-12-31T23:59:59Z", "2026-01-01T00:00:00Z", true},
      {"garbage", "2026-01-01T00:00:00Z", true},
  };
  for (const Case& c : cases) {
    CountedTransaction a(false, 3), b(false, 3);
    a.startedAt = c.a;
    b.startedAt = c.b;
    EXPECT_EQ(ResponseActions::StartedBefore(a, b), c.before) << c.a << " " << c.b;
  }
}

}  // namespace
