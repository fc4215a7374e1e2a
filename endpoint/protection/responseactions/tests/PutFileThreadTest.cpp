#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PutFileResponseAction.h"
#include "ResponseActions.h"
#include "ResponseActionsState.h"
#include "TransactionStore.h"
#include "Value.h"
#include "support/PutFileFixture.h"

namespace {

class PutFileThreadTest : public PutFileFixture {
 protected:
  static void PutFileWriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // The responses by action id once count have been sent, waiting at most ten seconds.
  std::map<std::string, Value::Map> PutFileAwaitResponses(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Responses().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::map<std::string, Value::Map> byId;
    for (Value::Map& document : Responses())
      byId[Field(document, "EndpointActions.action_id")] = std::move(document);
    return byId;
  }
};

TEST_F(PutFileThreadTest, TheThreadResumesEveryStoredStateAndAnswersEachActionOnce) {
  const std::string content = "#!/bin/sh\necho resumed\n";
  const std::string sha = Sha(content);
  PutFileServer server({{"f", content}});
  UseHosts({server.Url()});

  struct Case {
    const char* label;
    std::string name;
    uint32_t state;
    std::string download;  // download.tmp; empty: none
    bool targetThere;
    std::string code;  // empty: removed without an answer
  };
  const std::vector<Case> cases = {
      {"downloaded and placed before the stop", "ready", 3, "", true, "ra_upload_success_done"},
      {"downloaded, not yet placed", "fromdisk", 3, content, false, "ra_upload_success_done"},
      {"downloaded, then changed on disk", "corrupt", 3, "tampered", false,
       "ra_upload_error_download-failed"},
      {"downloaded, download gone", "gone", 3, "", false, "ra_upload_success_done"},
      {"accepted, not yet downloaded", "waiting", 2, "", false, "ra_upload_success_done"},
  };
  std::vector<std::string> directories;
  for (const Case& c : cases) {
    auto transaction = Stored(c.name, sha, "f", false);
    transaction->state = c.state;
    transaction->done = c.state == 3;
    transaction->targetPath = Work(c.name);
    ASSERT_EQ(ResponseActions::SaveState(*transaction), StatusCode::Success);
    if (!c.download.empty()) PutFileWriteText(transaction->directory + "/download.tmp", c.download);
    if (c.targetThere) PutFileWriteText(Work(c.name), content);
    directories.push_back(transaction->directory);
  }
  // Stored by an older build: the file id is not there.
  auto noId = Stored("old", sha, "f", false);
  PutFileWriteText(noId->directory + "/state.json",
                   R"({"version":1,"state":2,"action_id":"old","started_at":"2026-12-16T09:00:00Z",)"
                   R"("comment":"","path":"old","file_sha256":"aa","file_size":1,"overwrite":false,)"
                   R"("target_path":"","server_busy_count":0,"download_done":false})");
  auto otherVersion = Stored("v2", sha, "f", false);
  PutFileWriteText(otherVersion->directory + "/state.json", R"({"version":2,"state":2})");
  root.Put("state/upload/stray.txt", "not a transaction");
  // Admitted before the thread runs: queued once, not loaded again from disk.
  PutFileResponseAction::Handle("upload", "", "early", 1700000000, "early", sha, "f",
                                static_cast<uint32_t>(content.size()), false, true);

  ASSERT_EQ(ResponseActions::State().workers[ResponseActions::PutFileProcessWorker].Start(
                &PutFileResponseAction::ThreadBody, nullptr),
            StatusCode::Success);
  std::map<std::string, Value::Map> answered = PutFileAwaitResponses(cases.size() + 1);
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ResponseActions::Stop();

  EXPECT_EQ(Responses().size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string id = "put-" + std::to_string(i + 1);
    ASSERT_EQ(answered.count(id), 1u);
    EXPECT_EQ(CodeOf(answered[id]), c.code);
    EXPECT_EQ(Field(answered[id], "EndpointActions.data.output.content.path"), Work(c.name));
    int64_t space = -1;
    EXPECT_EQ(answered[id].GetAtPath("EndpointActions.data.output.content.disk_free_space", space),
              StatusCode::Success);
    EXPECT_GT(space, 0);
    EXPECT_FALSE(std::filesystem::exists(directories[i]));
    if (c.code == "ra_upload_success_done") {
      EXPECT_EQ(ReadWhole(Work(c.name)), content);
    }
  }
  ASSERT_EQ(answered.count("early"), 1u);
  EXPECT_EQ(CodeOf(answered["early"]), "ra_upload_success_done");
  EXPECT_EQ(answered.count("old") + answered.count("v2"), 0u);
  EXPECT_FALSE(std::filesystem::exists(noId->directory));
  EXPECT_FALSE(std::filesystem::exists(otherVersion->directory));
  EXPECT_TRUE(std::filesystem::exists(root / "state/upload/stray.txt"));
  // One request each for the missing download, the waiting one and the early one.
  EXPECT_EQ(server.Targets(), std::vector<std::string>(3, "/api/hubrik/file/f"));
  EXPECT_EQ(WorkEntries(), (std::vector<std::string>{"early", "fromdisk", "gone", "ready", "waiting"}));
}

TEST_F(PutFileThreadTest, AStopLeavesTheTransactionForTheNextStart) {
  ResponseActions::State().timings.uploadWaitMs = 600000;
  PutFileServer server({}, {429});
  UseHosts({server.Url()});
  PutFileResponseAction::Handle("upload", "", "later", 1700000000, "tool", Sha("x"), "f", 1, false, true);
  Thread& worker = ResponseActions::State().workers[ResponseActions::PutFileProcessWorker];
  ASSERT_EQ(worker.Start(&PutFileResponseAction::ThreadBody, nullptr), StatusCode::Success);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Seen().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(server.Seen().size(), 1u);
  ResponseActions::Stop();
  EXPECT_EQ(worker.GetState(), Thread::Joined);
  EXPECT_TRUE(Responses().empty());
  const Value::Map stored = StoredState(root / "state/upload/later");
  uint32_t busy = 0;
  EXPECT_EQ(stored.GetU32("server_busy_count", busy), StatusCode::Success);
  EXPECT_EQ(busy, 1u);
  EXPECT_EQ(PutFileResponseAction::PendingCount(), 1u);
}

}  // namespace
