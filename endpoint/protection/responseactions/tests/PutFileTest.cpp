#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PutFileResponseAction.h"
#include "ResponseActionsState.h"
#include "TransactionStore.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/PutFileFixture.h"

namespace {

using PutFileResponseAction::PutFileTransaction;

class PutFileTest : public PutFileFixture {};

TEST_F(PutFileTest, ParametersAreCheckedAndANameMustBeBare) {
  struct Case {
    const char* label;
    std::string command;
    std::string json;
    int32_t status;
    std::string name;  // the output name afterwards
    bool overwrite;
    std::string logged;
  };
  const std::string good = R"("file_sha256":"aa","file_size":5,"file_id":"id-1")";
  const auto named = [&good](const std::string& name) {
    return R"({"parameters":{)" + good + R"(,"file_name":")" + name + R"("}})";
  };
  const std::vector<Case> cases = {
      {"bare name", "upload", named("tool.sh"), 0, "tool.sh", false, ""},
      {"overwrite", "upload",
       R"({"parameters":{"overwrite":true,)" + good + R"(,"file_name":"t"}})", 0, "t", true, ""},
      {"255 bytes", "upload", named(std::string(255, 'x')), 0, std::string(255, 'x'), false, ""},
      {"other command", "execute", named("t"), -5, "previous", false,
       "Received unexpected command [execute], ignoring it"},
      {"no parameters", "upload", "{}", -5, "previous", false,
       "Parameters are required for command [upload], ignoring it"},
      {"no hash", "upload", R"({"parameters":{"file_size":5,"file_name":"t","file_id":"i"}})", -5,
       "previous", false, "Mandatory parameter [file_sha256] for command [upload] not found"},
      {"size over 32 bits", "upload",
       R"({"parameters":{"file_sha256":"aa","file_size":4294967296,"file_name":"t","file_id":"i"}})",
       -5, "previous", false, "Mandatory parameter [file_size] for command [upload] not found"},
      {"negative size", "upload",
       R"({"parameters":{"file_sha256":"aa","file_size":-1,"file_name":"t","file_id":"i"}})", -5,
       "previous", false, "Mandatory parameter [file_size] for command [upload] not found"},
      {"no name", "upload", R"({"parameters":{)" + good + "}}", -5, "previous", false,
       "Mandatory parameter [file_name] for command [upload] not found"},
      {"no id", "upload", R"({"parameters":{"file_sha256":"aa","file_size":5,"file_name":"t"}})",
       -5, "previous", false, "Mandatory parameter [file_id] for command [upload] not found"},
      {"overwrite not a bool", "upload",
       R"({"parameters":{"overwrite":"yes",)" + good + R"(,"file_name":"t"}})", -5, "previous",
       false, "Invalid parameter [overwrite]"},
      {"relative folder", "upload", named("bin/tool"), -5, "", false,
       "Invalid parameter [file_name] for command [upload], value: [bin/tool]"},
      {"absolute", "upload", named("/etc/cron.d/x"), -5, "", false, "Invalid parameter [file_name]"},
      {"empty", "upload", named(""), -5, "", false, "Invalid parameter [file_name]"},
      {"dot", "upload", named("."), -5, "", false, "Invalid parameter [file_name]"},
      {"dot dot", "upload", named(".."), -5, "", false, "Invalid parameter [file_name]"},
      {"NUL", "upload", named("a\\u0000b"), -5, "", false, "Invalid parameter [file_name]"},
      {"256 bytes", "upload", named(std::string(256, 'x')), -5, "", false,
       "Invalid parameter [file_name]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Value::Map data;
    ASSERT_EQ(data.ParseJson(c.json, false), StatusCode::Success) << c.json;
    std::string name = "previous", sha = "s0", id = "i0";
    uint32_t size = 77;
    bool overwrite = false;
    LogCapture log({LogError});
    EXPECT_EQ(PutFileResponseAction::ParseParameters(data, c.command, name, sha, id, size, overwrite),
              c.status);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(overwrite, c.overwrite);
    if (c.status == 0) {
      EXPECT_EQ(sha, "aa");
      EXPECT_EQ(size, 5u);
      EXPECT_EQ(log.Lines().size(), 0u);
    } else {
      EXPECT_EQ(sha, "s0");
      EXPECT_EQ(id, "i0");
      EXPECT_EQ(size, 77u);
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
  }
}

TEST_F(PutFileTest, HandleAdmitsUpToTenAndAnswersEveryRefusalAtOnce) {
  struct Case {
    const char* label;
    bool valid;
    std::string command;
    std::string actionId;
    std::string name;
    uint32_t size;
    std::string code;  // empty: admitted, nothing sent
  };
  const std::vector<Case> cases = {
      {"not valid", false, "upload", "a-invalid", "t", 1, "ra_upload_error_invalid-input"},
      {"another command", true, "get-file", "a-other", "t", 1, ""},
      {"empty name", true, "upload", "a-empty", "", 1, "ra_upload_error_invalid-input"},
      {"largest size", true, "upload", "a-largest", "t", 104857600, ""},
      {"one byte more", true, "upload", "a-larger", "t", 104857601, "ra_upload_error_too-big"},
      {"id leaving the folder", true, "upload", "../a", "t", 1, "ra_upload_error_failure"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PutFileResponseAction::Handle(c.command, "note", c.actionId, 1700000000, c.name, "aa", "id-9",
                                  c.size, false, c.valid);
    const std::vector<Value::Map> documents = Responses();
    if (c.code.empty()) {
      EXPECT_EQ(documents.size(), sent);
      continue;
    }
    ASSERT_EQ(documents.size(), ++sent);
    EXPECT_EQ(CodeOf(documents.back()), c.code);
    EXPECT_EQ(Field(documents.back(), "EndpointActions.action_id"), c.actionId);
    EXPECT_EQ(Field(documents.back(), "error.message"), "Action failed. Check Zivededi logs for details");
  }
  EXPECT_EQ(PutFileResponseAction::PendingCount(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root / "state/upload/a-other"));

  const Value::Map stored = StoredState(root / "state/upload/a-largest");
  uint32_t state = 0;
  std::string fileId;
  EXPECT_EQ(stored.GetU32("state", state), StatusCode::Success);
  EXPECT_EQ(state, 2u);
  EXPECT_EQ(stored.GetString("file_id", fileId), StatusCode::Success);
  EXPECT_EQ(fileId, "id-9");

  for (int i = 0; i < 9; ++i)
    PutFileResponseAction::Handle("upload", "", "fill-" + std::to_string(i), 1700000000, "t", "aa",
                                  "id", 1, false, true);
  EXPECT_EQ(PutFileResponseAction::PendingCount(), 10u);
  EXPECT_EQ(Responses().size(), sent);
  PutFileResponseAction::Handle("upload", "", "eleventh", 1700000000, "t", "aa", "id", 1, false, true);
  ASSERT_EQ(Responses().size(), sent + 1);
  EXPECT_EQ(CodeOf(Responses().back()), "ra_upload_error_disk-quota");
  EXPECT_EQ(PutFileResponseAction::PendingCount(), 10u);
}

TEST_F(PutFileTest, DownloadPlacesOnlyACheckedFileAndKeepsWhatItMustNotReplace) {
  const std::string content = "#!/bin/sh\necho placed\n";
  const std::string older = "older content";
  enum class Before { Nothing, Same, Different, LinkOut };
  struct Case {
    const char* label;
    Before before;
    bool overwrite;
    std::deque<int> codes;
    std::string announced;  // SHA-256 in the action
    uint64_t limit;
    int32_t status;
    size_t requests;
    uint32_t busy;
    std::string after;  // the target's content afterwards; empty: no target
  };
  const std::string right = Sha(content);
  const std::vector<Case> cases = {
      {"new file", Before::Nothing, false, {}, right, 524288000, 0, 1, 0, content},
      {"same file there", Before::Same, false, {}, right, 524288000, 0, 0, 0, content},
      {"same file, overwrite", Before::Same, true, {}, right, 524288000, 0, 0, 0, content},
      {"other file there", Before::Different, false, {}, right, 524288000, -21, 0, 0, older},
      {"other file, overwrite", Before::Different, true, {}, right, 524288000, 0, 1, 0, content},
      {"a link there", Before::LinkOut, false, {}, right, 524288000, -21, 0, 0, "outside"},
      {"a link, overwrite", Before::LinkOut, true, {}, right, 524288000, 0, 1, 0, content},
      {"hash mismatch", Before::Nothing, false, {}, Sha("other"), 524288000, -99, 1, 0, ""},
      {"over the limit", Before::Nothing, false, {}, right, 8, -10, 1, 0, ""},
      {"not found", Before::Nothing, false, {404}, right, 524288000, -7, 1, 0, ""},
      {"unauthorised", Before::Nothing, false, {401}, right, 524288000, -15, 1, 0, ""},
      {"forbidden", Before::Nothing, false, {403}, right, 524288000, -15, 1, 0, ""},
      {"server error", Before::Nothing, false, {500}, right, 524288000, -30, 1, 0, ""},
      {"busy, then the file", Before::Nothing, false, {429, 429}, right, 524288000, 0, 3, 2, content},
      {"unavailable, then the file", Before::Nothing, false, {503}, right, 524288000, 0, 2, 1, content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(Work());
    ASSERT_EQ(ResponseActions::CreateWorkDirectory(), StatusCode::Success);
    const std::string outside = root.Put("outside.txt", "outside");
    if (c.before == Before::Same) root.Put("state/response_actions/tool", content, 0644);
    if (c.before == Before::Different) root.Put("state/response_actions/tool", older, 0644);
    if (c.before == Before::LinkOut) {
      ASSERT_EQ(symlink(outside.c_str(), Work("tool").c_str()), 0);
    }
    {
      std::lock_guard locked(ResponseActions::State().settingsMutex);
      ResponseActions::State().settings.maxDownloadBytes = c.limit;
    }
    PutFileServer server({{"file-1", content}}, c.codes);
    UseHosts({server.Url()});
    auto transaction = Stored("tool", c.announced, "file-1", c.overwrite);
    LogCapture log;
    EXPECT_EQ(PutFileResponseAction::Download(*transaction), c.status);

    const std::vector<HttpSeen> seen = server.Seen();
    ASSERT_EQ(seen.size(), c.requests);
    for (const HttpSeen& request : seen) {
      EXPECT_EQ(request.target, "/api/hubrik/file/file-1");
      EXPECT_EQ(HeaderValue(request.head, "Authorization"), std::string("ApiKey ") + kPutFileApiKey);
      EXPECT_EQ(HeaderValue(request.head, "Norvane-Api-Version"), "2023-06-01");
    }
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(kPutFileApiKey), std::string::npos) << line;
    EXPECT_EQ(transaction->serverBusyCount, c.busy);
    EXPECT_EQ(ReadWhole(outside), "outside");
    struct stat info {};
    const bool present = lstat(Work("tool").c_str(), &info) == 0;
    if (c.after.empty()) {
      EXPECT_EQ(WorkEntries(), std::vector<std::string>{});
    } else if (c.before == Before::LinkOut && c.status != 0) {
      EXPECT_TRUE(present && S_ISLNK(info.st_mode));
    } else {
      EXPECT_EQ(WorkEntries(), std::vector<std::string>{"tool"});
      ASSERT_TRUE(present && S_ISREG(info.st_mode));
      EXPECT_EQ(ReadWhole(Work("tool")), c.after);
    }
    if (c.status == 0 && c.requests > 0) {
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      EXPECT_EQ(transaction->state, 3u);
      EXPECT_TRUE(transaction->done);
      bool done = false;
      EXPECT_EQ(StoredState(transaction->directory).GetBool("download_done", done), StatusCode::Success);
      EXPECT_TRUE(done);
    }
    if (c.status == 0) {
      EXPECT_EQ(transaction->targetPath, Work("tool"));
    }
    if (c.status == -99) {
      EXPECT_EQ(log.Count("File [tool] download: hash mismatch"), 1u);
    }
  }
}

TEST_F(PutFileTest, APlacedFileKeepsTheModeItHadGainedTheExecuteBitOnly) {
  const std::string content = "payload";
  PutFileServer server({{"f", content}});
  UseHosts({server.Url()});
  auto transaction = Stored("tool", Sha(content), "f", false);
  const mode_t old = umask(0);
  const StatusCode status = PutFileResponseAction::Download(*transaction);
  umask(old);
  ASSERT_EQ(status, StatusCode::Success);
  struct stat info {};
  ASSERT_EQ(stat(Work("tool").c_str(), &info), 0);
  // The copy is made 0600, so a permissive umask opens nothing to others.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  struct stat download {};
  ASSERT_EQ(lstat((transaction->directory + "/download.tmp").c_str(), &download), 0);
  EXPECT_EQ(download.st_mode & 07777, 0600u);
}

TEST_F(PutFileTest, PlacementRefusesATargetThatAppearedAndLeavesNoCopyBehind) {
  const std::string content = "payload";
  auto transaction = Stored("tool", Sha(content), "f", false);
  root.Put("state/response_actions/tool", "appeared meanwhile");
  struct Case {
    const char* label;
    std::string download;  // empty: none; "->": a link to the content elsewhere
    bool overwrite;
    int32_t status;
    std::string after;
  };
  const std::string elsewhere = root.Put("elsewhere", content);
  const std::vector<Case> cases = {
      {"appeared, no overwrite", content, false, -21, "appeared meanwhile"},
      {"no download", "", false, -99, "appeared meanwhile"},
      {"download is a link", "->", true, -99, "appeared meanwhile"},
      {"download changed", "tampered", true, -99, "appeared meanwhile"},
      {"appeared, overwrite", content, true, 0, content},
  };
  const std::string download = transaction->directory + "/download.tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(download);
    if (c.download == "->")
      ASSERT_EQ(symlink(elsewhere.c_str(), download.c_str()), 0);
    else if (!c.download.empty())
      root.Put(download.substr(root.Path().size() + 1), c.download, 0600);
    transaction->overwrite = c.overwrite;
    EXPECT_EQ(PutFileResponseAction::PlaceDownload(*transaction), c.status);
    EXPECT_EQ(WorkEntries(), std::vector<std::string>{"tool"});
    EXPECT_EQ(ReadWhole(Work("tool")), c.after);
  }
}

TEST_F(PutFileTest, BusyAnswersAreCountedAcrossHostsAndEndTheDownloadAtTheLimit) {
  const std::string content = "payload";
  {
    SCOPED_TRACE("three hosts unavailable once");
    PutFileServer first({{"f", content}}, {503}), second({}, {503}), third({}, {503});
    UseHosts({first.Url(), second.Url(), third.Url()});
    auto transaction = Stored("tool", Sha(content), "f", false);
    LogCapture log;
    ASSERT_EQ(PutFileResponseAction::Download(*transaction), StatusCode::Success);
    EXPECT_EQ(first.Seen().size(), 2u);
    EXPECT_EQ(second.Seen().size(), 1u);
    EXPECT_EQ(third.Seen().size(), 1u);
    EXPECT_EQ(transaction->serverBusyCount, 1u);
    EXPECT_EQ(log.Count("Download f failed, HTTP code 503"), 1u);
  }
  {
    SCOPED_TRACE("the 192nd busy answer");
    std::filesystem::remove_all(Work());
    PutFileServer busy({{"f", content}}, std::deque<int>(5, 429));
    UseHosts({busy.Url()});
    auto transaction = Stored("tool", Sha(content), "f", false);
    transaction->serverBusyCount = 190;
    EXPECT_EQ(PutFileResponseAction::Download(*transaction), StatusCode::Timeout);
    EXPECT_EQ(busy.Seen().size(), 2u);
    uint32_t counted = 0;
    EXPECT_EQ(StoredState(transaction->directory).GetU32("server_busy_count", counted), StatusCode::Success);
    EXPECT_EQ(counted, 192u);
    EXPECT_FALSE(std::filesystem::exists(Work("tool")));
  }
  {
    SCOPED_TRACE("500 on every host");
    PutFileServer first({}, {500}), second({}, {500});
    UseHosts({first.Url(), second.Url()});
    auto transaction = Stored("tool", Sha(content), "f", false);
    EXPECT_EQ(PutFileResponseAction::Download(*transaction), StatusCode::Unreachable);
    EXPECT_EQ(first.Seen().size() + second.Seen().size(), 2u);
  }
  {
    SCOPED_TRACE("no host");
    UseHosts({});
    auto transaction = Stored("tool", Sha(content), "f", false);
    EXPECT_EQ(PutFileResponseAction::Download(*transaction), StatusCode::InvalidUrl);
  }
}

TEST_F(PutFileTest, TheFileIdStaysOneSegmentOfTheFileRoute) {
  PutFileServer server;
  UseHosts({server.Url()});
  auto transaction = Stored("tool", Sha("x"), "../../uploads/x?y", false);
  EXPECT_EQ(PutFileResponseAction::Download(*transaction), StatusCode::NotFound);
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/api/hubrik/file/%2E%2E%2F%2E%2E%2Fuploads%2Fx%3Fy"});
}

TEST_F(PutFileTest, AStopDuringTheWaitKeepsTheTransaction) {
  ResponseActions::State().timings.uploadWaitMs = 600000;
  PutFileServer server({}, {429});
  UseHosts({server.Url()});
  auto transaction = Stored("tool", Sha("x"), "f", false);
  StatusCode status = StatusCode::Success;
  std::thread downloader([&] { status = PutFileResponseAction::Download(*transaction); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Seen().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto stopped = std::chrono::steady_clock::now();
  ResponseActions::State().stopFlag.store(true);
  ResponseActions::State().wakeEvent.SignalStop();
  downloader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_EQ(status, StatusCode::ShuttingDown);
  uint32_t busy = 0;
  EXPECT_EQ(StoredState(transaction->directory).GetU32("server_busy_count", busy), StatusCode::Success);
  EXPECT_EQ(busy, 1u);
}

}  // namespace
