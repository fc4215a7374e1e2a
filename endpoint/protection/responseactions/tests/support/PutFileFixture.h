#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PutFileResponseAction.h"
#include "ResponseActionsState.h"
#include "TransactionStore.h"
#include "support/FileApiServer.h"
#include "support/HttpTestServer.h"
#include "support/ResponseActionsFixture.h"

// The file API's download route on loopback: each GET of /api/hubrik/file/<id> takes the next
// scripted code (none left: the file, or 404 for an unknown id).
class PutFileServer {
 public:
  explicit PutFileServer(std::map<std::string, std::string> files = {}, std::deque<int> codes = {})
      : files_(std::move(files)),
        codes_(std::move(codes)),
        server_([this](const HttpSeen& request, size_t) { return Answer(request); }) {}

  std::string Url() const { return server_.Url(); }
  std::vector<HttpSeen> Seen() { return server_.Seen(); }
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const HttpSeen& seen : server_.Seen()) targets.push_back(seen.target);
    return targets;
  }

 private:
  HttpReply Answer(const HttpSeen& request) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!codes_.empty()) {
      const int code = codes_.front();
      codes_.pop_front();
      return {code, "{\"error\":" + std::to_string(code) + "}", ""};
    }
    const std::string prefix = PutFileResponseAction::kFilePath;
    if (request.method == "GET" && request.target.rfind(prefix, 0) == 0) {
      auto found = files_.find(request.target.substr(prefix.size()));
      if (found != files_.end()) return {200, found->second, ""};
    }
    return {404, "{}", ""};
  }

  std::map<std::string, std::string> files_;
  std::deque<int> codes_;
  std::mutex mutex_;
  HttpTestServer server_;
};

class PutFileFixture : public ResponseActionsFixture {
 protected:
  static constexpr const char* kPutFileApiKey = "put-file-api-secret";

  void SetUp() override {
    ResponseActionsFixture::SetUp();
    PutFileResponseAction::ResetForTest();
    ResponseActions::State().timings.uploadWaitMs = 5;
    ResponseActions::State().timings.uploadTestModeWaitMs = 5;
    ASSERT_EQ(ResponseActions::CreateWorkDirectory(), StatusCode::Success);
  }
  void TearDown() override {
    ResponseActions::ResetStateForTest();
    PutFileResponseAction::ResetForTest();
    ResponseActionsFixture::TearDown();
  }

  static std::string Sha(const std::string& content) {
    return FileApiServer::Hex(FileApiServer::Sha256Raw(content));
  }
  static void UseHosts(const std::vector<std::string>& hosts) {
    std::lock_guard locked(ResponseActions::State().settingsMutex);
    ResponseActions::State().settings.baseUrls = hosts;
    ResponseActions::State().settings.apiKey = kPutFileApiKey;
  }
  static std::string Work(const std::string& name = "") {
    return ResponseActions::WorkDirectory() + (name.empty() ? "" : "/" + name);
  }
  // The names in the work directory.
  static std::vector<std::string> WorkEntries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(Work()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A transaction stored in state 2, as the handler leaves it.
  std::unique_ptr<PutFileResponseAction::PutFileTransaction> Stored(const std::string& name,
                                                                    const std::string& sha,
                                                                    const std::string& fileId,
                                                                    bool overwrite) {
    auto transaction = std::make_unique<PutFileResponseAction::PutFileTransaction>();
    std::string type;
    EXPECT_EQ(ResponseActions::MakeTypeDirectory(PutFileResponseAction::kCommand, type), 0);
    const std::string id = "put-" + std::to_string(++made_);
    EXPECT_EQ(ResponseActions::MakeTransactionDirectory(PutFileResponseAction::kCommand, type, id,
                                                        false, transaction->directory),
              0);
    transaction->state = 2;
    transaction->actionId = id;
    transaction->startedAt = "2026-12-16T09:00:00Z";
    transaction->path = name;
    transaction->fileSha256 = sha;
    transaction->fileId = fileId;
    transaction->overwrite = overwrite;
    EXPECT_EQ(ResponseActions::SaveState(*transaction), 0);
    return transaction;
  }

  static Value::Map StoredState(const std::string& directory) {
    Value::Map map;
    EXPECT_EQ(ResponseActions::LoadStateFile(directory, map), StatusCode::Success) << directory;
    return map;
  }

  size_t made_ = 0;
};
