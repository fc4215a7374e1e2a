#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EndUserNotification.h"
#include "Exceptionlist.h"
#include "FileCache.h"
#include "FileObjectInMemoryCache.h"
#include "FileScore.h"
#include "FileScoreCache.h"
#include "FileScoreShared.h"
#include "FilterListLoad.h"
#include "Trust.h"
#include "Value.h"
#include "WriteSuppressionCache.h"
#include "support/ListJson.h"
#include "support/LogCapture.h"
#include "support/QuarantineHost.h"
#include "support/RecordingOutput.h"
#include "support/ScratchDir.h"
#include "support/SignatureArtifacts.h"

// The pop-ups shown, one line each.
class ScoringPopUps : public SyslogSink {
 public:
  void Write(const std::string& message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(message);
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Scoring as the component leaves it configured, over a real cache.db in a folder of its own,
// signatures compiled here, alerts at a recording output and pop-ups at a recording sink.
class ScoringFixture : public ::testing::Test {
 protected:
  static constexpr const char* kMarkerRule =
      R"(rule scoring_marker { strings: $a = "NORVANE-TEST-MARKER" condition: $a })";

  void SetUp() override {
    FilterLib::InstallFilterListLoader();
    Trust::Reset();
    SetExceptions("", "");
    FileScoreCache::Global().Reset();
    WriteSuppressionCache::Global().Reset(nullptr);
    FileObjectInMemoryCache::Global().Reset(64);
    FileScore::EventSettings events;
    events.maxFileSize = 4096;
    FileScore::SetEventSettings(events);
    FileCache::GetSettings().stateDirectory = state_.Path();
    ASSERT_EQ(FileCache::Start(), StatusCode::Success);
    popUps_ = std::make_shared<ScoringPopUps>();
    EndUserNotification::SetSink(popUps_);
    Value::Map response;
    EndUserNotificationConfig popUpConfig;
    popUpConfig.malwareMessage = UnicodeString("Malware found");
    EndUserNotification::Configure(&popUpConfig, response);
    FileScore::State& state = FileScore::GetState();
    state.stopping.store(false);
    state.classifyQueue.Reset();
    state.diagnosticAlerts.Reset();
    {
      WriteLocked locked(state.inFlightLock);
      state.inFlightPaths.clear();
    }
    Configure(Detect(true), Detect(false), Model("prod-1"), nullptr);
  }

  void TearDown() override {
    FileScore::State& state = FileScore::GetState();
    {
      WriteLocked locked(state.lock);
      state.productionModel.reset();
      state.diagnosticModel.reset();
      state.signatureKey = YaraRuleSetKey{};
      FileScore::StoreSettings(state, {}, {});
    }
    state.classifyQueue.Reset();
    state.diagnosticAlerts.Reset();
    state.stopping.store(true);
    EndUserNotification::Configure(nullptr, scratchResponse_);
    EndUserNotification::SetSink(nullptr);
    FileCache::Stop();
    FileCache::GetSettings().stateDirectory.clear();
    FileScore::SetEventSettings(FileScore::EventSettings{});
    SetExceptions("", "");
    Trust::Reset();
  }

  static FileScore::ModelSettings Detect(bool on, bool prevent = false, bool quarantine = false) {
    FileScore::ModelSettings settings;
    settings.detection = on;
    settings.prevention = on && prevent;
    settings.quarantine = on && prevent && quarantine;
    return settings;
  }

  // A filter list that matches documents about the files named.
  static std::string PathList(const std::vector<std::string>& paths) {
    std::string entries;
    for (const std::string& path : paths) {
      if (!entries.empty()) entries += ",";
      entries += R"({"type":"simple","id":")" + path + R"(","entries":[)" +
                 Entry("file.path", "exact", "\"" + path + "\"") + "]}";
    }
    return R"({"entries":[)" + entries + "]}";
  }

  static std::shared_ptr<MalwareModel> Model(const std::string& hash,
                                             const std::vector<std::string>& blocked = {},
                                             const std::vector<std::string>& excepted = {},
                                             const std::vector<std::string>& userBlocked = {}) {
    auto model = std::make_shared<MalwareModel>();
    model->identifier = "model-" + hash;
    model->version = "1";
    model->artifactsHash = hash;
    if (!blocked.empty()) {
      EXPECT_EQ(model->blocklist.Load(Json(PathList(blocked))), 0);
    }
    if (!excepted.empty()) {
      EXPECT_EQ(model->exceptionList.Load(Json(PathList(excepted))), 0);
    }
    if (!userBlocked.empty()) {
      EXPECT_EQ(model->userBlocklist.Load(Json(PathList(userBlocked))), 0);
    }
    return model;
  }

  static void Configure(const FileScore::ModelSettings& production,
                        const FileScore::ModelSettings& diagnostic,
                        std::shared_ptr<MalwareModel> productionModel,
                        std::shared_ptr<MalwareModel> diagnosticModel) {
    FileScore::State& state = FileScore::GetState();
    WriteLocked locked(state.lock);
    state.productionModel = std::move(productionModel);
    state.diagnosticModel = std::move(diagnosticModel);
    FileScore::StoreSettings(state, production, diagnostic);
  }

  // Compiles the marker rule into the production set, the diagnostic set or both.
  void LoadMarkerSignatures(bool production, bool diagnostic) {
    std::vector<std::pair<std::string, std::string>> artifacts;
    if (production) {
      artifacts.emplace_back(MalwareModelNames::Production().ruleSet,
                             SignatureArtifactOf("1", {kMarkerRule}));
    }
    if (diagnostic) {
      artifacts.emplace_back(MalwareModelNames::Diagnostic().ruleSet,
                             SignatureArtifactOf("1", {kMarkerRule}));
    }
    const YaraRuleSetKey key = LoadForTest(artifacts, "file");
    FileScore::State& state = FileScore::GetState();
    WriteLocked locked(state.lock);
    state.signatureKey = key;
  }

  static void SetExceptions(const std::string& userPaths, const std::string& globalPaths) {
    auto user = std::make_shared<Value::Map>(
        Json(PathList(userPaths.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{userPaths})));
    auto global = std::make_shared<Value::Map>(
        Json(PathList(globalPaths.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{globalPaths})));
    Exceptionlist::Global().Set(user, global);
  }

  static std::string Elf(const std::string& tail = "") {
    std::string bytes = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0');
    bytes += std::string("\x02\x00", 2);
    bytes += std::string(46, '\0');
    return bytes + tail;
  }

  // The event of an intake for the file at path, its descriptor closed again.
  StatusCode CreateFor(const std::string& path, std::shared_ptr<FileScoreExeEvent>& event,
                       const std::string& action = "modification", int64_t pid = 4000017) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    const StatusCode status = FileScoreExeEvent::Create(fd, path, pid, action, nullptr, event);
    close(fd);
    return status;
  }

  // The permission answer for the file at path.
  bool AnswerFor(const std::string& path, StatusCode* status = nullptr) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    bool allow = false;
    const StatusCode result = FileClassifier::OnSyncFileEvent(fd, path, 4000019, &allow);
    close(fd);
    if (status != nullptr) *status = result;
    return allow;
  }

  std::vector<std::string> Alerts() { return output_.output->Documents(); }

  std::shared_ptr<Database> CacheDb() {
    ReadLocked locked(FileCache::State().lock);
    return FileCache::State().current;
  }

  std::vector<VerdictRow> VerdictRows(const std::string& path) {
    std::vector<VerdictRow> rows;
    EXPECT_EQ(CacheDb()->QueryVerdictRows(
                  rows,
                  "SELECT PATH, MODIFIED_TS, PRODUCTION_ARTIFACTS_HASH, PRODUCTION_RESULT_IS_VALID, "
                  "PRODUCTION_KNOWN_BENIGN, PRODUCTION_USER_BLOCKLIST_WAS_ON, "
                  "DIAGNOSTIC_ARTIFACTS_HASH, DIAGNOSTIC_RESULT_IS_VALID, DIAGNOSTIC_KNOWN_BENIGN "
                  "FROM FILE WHERE PATH = ?",
                  {path}),
              StatusCode::Success);
    return rows;
  }

  // The quarantine a started component makes sees no mount of the machine.
  QuarantineHost quarantineHost_;
  ScratchDir state_;
  ScratchDir files_;
  InstalledOutput output_;
  ScopedYaraInstance yara_;
  std::shared_ptr<ScoringPopUps> popUps_;
  Value::Map scratchResponse_;
};
