#include <chrono>
#include <thread>

#include "ArtifactContents.h"
#include "Cron.h"
#include "FileScoreComponent.h"
#include "PolicyFileScore.h"
#include "PolicyResponse.h"
#include "ScoringFixture.h"

namespace {

// The capture as the component switches it.
class RecordingCapture : public FileScore::CapturePort {
 public:
  StatusCode Start() override {
    ++starts;
    if (startAnswer == StatusCode::Success) running = true;
    return startAnswer;
  }
  void Stop() override {
    ++stops;
    running = false;
  }
  bool Disabled() override { return disabled; }

  int starts = 0;
  int stops = 0;
  bool running = false;
  bool disabled = false;
  StatusCode startAnswer = StatusCode::Success;
};

class FileScoreComponent : public ScoringFixture {
 protected:
  void SetUp() override {
    ScoringFixture::SetUp();
    capture_ = std::make_shared<RecordingCapture>();
    FileScore::SetCapturePort(capture_);
    Configure(Detect(false), Detect(false), nullptr, nullptr);
  }
  void TearDown() override {
    FileScore::Stop();
    FileScore::SetCapturePort(nullptr);
    ScoringFixture::TearDown();
  }

  static std::string ListWith(const std::string& path) {
    return path.empty() ? R"({"entries":[]})" : PathList({path});
  }

  // A whole artifact set for both models; blocked is on both model blocklists.
  static ArtifactMap Artifacts(const std::string& blocked, const std::string& version = "1") {
    ArtifactMap artifacts;
    for (const MalwareModelNames* names :
         {&MalwareModelNames::Production(), &MalwareModelNames::Diagnostic()}) {
      artifacts[names->model] =
          R"({"identifier":"elf-model","version":")" + version + R"(","weights":[1]})";
      artifacts[names->exceptionList] = ListWith("");
      artifacts[names->blocklist] = ListWith(blocked);
      artifacts[names->signatures] = SignatureArtifactOf(version, {kMarkerRule});
    }
    artifacts[kGlobalExceptionListArtifact] = ListWith("");
    artifacts[kGlobalTrustListArtifact] = ListWith("");
    artifacts[kUserExceptionListArtifact] = ListWith("");
    artifacts[kUserTrustListArtifact] = ListWith("");
    artifacts[kUserBlocklistArtifact] = ListWith("");
    return artifacts;
  }

  static PolicyFileScore Section(bool production, bool prevention, bool diagnostic) {
    PolicyFileScore section;
    section.executableDetection = production;
    section.executablePrevention = production && prevention;
    section.diagnosticExecutableDetection = diagnostic;
    return section;
  }

  Value::Map Apply(const PolicyFileScore& section, const ArtifactMap& artifacts) {
    Value::Map response;
    EXPECT_EQ(FileScore::Configure(&section, artifacts, response), StatusCode::Success);
    return response;
  }

  static std::string Status(const Value::Map& response, PolicyAction action) {
    return PolicyResponse::GetActionStatus(response, action);
  }
  static bool Says(const Value::Map& response, const std::string& text) {
    return response.ToJson().find(text) != std::string::npos;
  }

  std::shared_ptr<RecordingCapture> capture_;
};

TEST_F(FileScoreComponent, StartsStopsAndStartsAgainButNotWhileTheCaptureGaveUp) {
  ASSERT_EQ(FileScore::Start(), StatusCode::Success);
  EXPECT_FALSE(FileScore::GetState().stopping.load());
  FileScore::Stop();
  EXPECT_TRUE(FileScore::GetState().stopping.load());
  ASSERT_EQ(FileScore::Start(), StatusCode::Success) << "a second start after a stop";
  // The classify thread runs: a queued event is decided.
  const std::string blocked = files_.Put("blocked", Elf("b"));
  Configure(Detect(true), Detect(false), Model("p", {blocked}), nullptr);
  FileScore::GetState().cpuLimitApplied.store(+[] { return true; });
  const int fd = open(blocked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileClassifier::OnAsyncFileEvent(fd, blocked, 4000037, true);
  close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Alerts().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Alerts().size(), 1u);
  FileScore::GetState().cpuLimitApplied.store(&Cgroup::IsCpuLimitApplied);
  FileScore::Stop();

  capture_->disabled = true;
  EXPECT_EQ(FileScore::Start(), StatusCode::InvalidState);
  EXPECT_TRUE(FileScore::GetState().stopping.load()) << "a failed start leaves nothing running";
}

TEST_F(FileScoreComponent, TheCaptureFollowsTheModesAndSamePolicyChangesNothing) {
  const ArtifactMap artifacts = Artifacts("/nowhere");
  Value::Map response = Apply(Section(true, true, true), artifacts);
  EXPECT_EQ(capture_->starts, 1);
  EXPECT_TRUE(Says(response, "Successfully enabled malware prevention")) << response.ToJson();
  EXPECT_TRUE(Says(response, "Successfully enabled malware detection"));
  EXPECT_EQ(Status(response, PolicyAction::ConfigureMalware), "success");
  EXPECT_FALSE(FileScore::GetState().signatureKey.IsEmpty());
  {
    LogCapture log;
    response = Apply(Section(true, true, true), artifacts);
    EXPECT_EQ(log.Count("Production file score configuration and artifacts have not changed, "
                        "using cached model"),
              1u);
    EXPECT_EQ(log.Count("Diagnostic file score configuration and artifacts have not changed, "
                        "using cached model"),
              1u);
    EXPECT_EQ(log.Count("New and former malware statuses are the same; not modifying callbacks"),
              1u);
    EXPECT_EQ(capture_->starts, 1);
  }
  response = Apply(Section(false, false, false), artifacts);
  EXPECT_FALSE(capture_->running);
  EXPECT_EQ(Status(response, PolicyAction::ConfigureMalware), "success");
  EXPECT_TRUE(Says(response, "Successfully disabled malware protection"));
  EXPECT_FALSE(Says(response, "Successfully loaded malware model")) << "no signature load";
  EXPECT_FALSE(FileScore::GetState().productionModel);

  capture_->startAnswer = StatusCode::ExternalFailure;
  response = Apply(Section(true, false, false), artifacts);
  EXPECT_EQ(Status(response, PolicyAction::ConfigureMalware), "failure");
  EXPECT_TRUE(Says(response, "Failed to enable malware protection"));

  capture_->disabled = true;
  response = Apply(Section(true, false, false), artifacts);
  EXPECT_TRUE(Says(response, "Disabled due to potential system deadlock"));
  EXPECT_EQ(Status(response, PolicyAction::ConfigureDiagnosticMalware), "failure");
}

// A verdict or a write count kept across a start or a capture switch would outlive the events
// that made it: both caches start empty each time.
TEST_F(FileScoreComponent, StartAndCaptureStartEmptyBothCaches) {
  const auto fill = [] {
    FileScoreCache::Global().Update("/scored", ScoredFileVersion(), true, true);
    WriteSuppressionCache::Global().CheckAndTouch("/written");
    ASSERT_EQ(FileScoreCache::Global().Size(), 1u);
    ASSERT_EQ(WriteSuppressionCache::Global().Size(), 1u);
  };
  const auto expectEmpty = [] {
    EXPECT_EQ(FileScoreCache::Global().Size(), 0u);
    EXPECT_EQ(WriteSuppressionCache::Global().Size(), 0u);
  };
  fill();
  ASSERT_EQ(FileScore::Start(), StatusCode::Success);
  expectEmpty();
  FileScore::Stop();

  // The models stay the same; only the capture comes on in the second application.
  const ArtifactMap artifacts = Artifacts("/nowhere");
  capture_->startAnswer = StatusCode::ExternalFailure;
  Apply(Section(true, false, true), artifacts);
  fill();
  capture_->startAnswer = StatusCode::Success;
  LogCapture log;
  Apply(Section(true, false, true), artifacts);
  ASSERT_EQ(log.Count("Starting fanotify capture"), 1u);
  ASSERT_EQ(log.Count("configuration and artifacts have not changed, using cached model"), 2u);
  expectEmpty();
}

TEST_F(FileScoreComponent, ModelAndSignatureFailuresAreReported) {
  ArtifactMap noModel = Artifacts("/nowhere");
  noModel.erase(MalwareModelNames::Production().model);
  Value::Map response = Apply(Section(true, false, false), noModel);
  EXPECT_EQ(Status(response, PolicyAction::ConfigureMalware), "failure");
  EXPECT_TRUE(Says(response, "Malware model not found; missing or invalid malware artifacts"))
      << response.ToJson();
  EXPECT_TRUE(Says(response, "Failed to enable malware protection"));
  EXPECT_FALSE(FileScore::GetState().productionModel);

  ArtifactMap noSignatures = Artifacts("/nowhere");
  noSignatures.erase(MalwareModelNames::Production().signatures);
  response = Apply(Section(true, false, false), noSignatures);
  EXPECT_EQ(Status(response, PolicyAction::ConfigureMalware), "failure");
  EXPECT_TRUE(Says(response, "Production malware signatures not found; missing or invalid "
                             "malware artifacts"));
  EXPECT_TRUE(FileScore::GetState().signatureKey.IsEmpty());

  Value::Map missing;
  EXPECT_EQ(FileScore::Configure(nullptr, noModel, missing), StatusCode::Success);
  EXPECT_EQ(Status(missing, PolicyAction::ConfigureMalware), "failure");
  EXPECT_EQ(Status(missing, PolicyAction::ConfigureDiagnosticMalware), "failure");
  EXPECT_TRUE(Says(missing, "Failed to configure malware protection"));
}

TEST_F(FileScoreComponent, ABadModelAfterAGoodOneIsReportedWhileTheGoodOneScores) {
  const std::string blocked = files_.Put("blocked", Elf("b"));
  ASSERT_EQ(Status(Apply(Section(true, true, false), Artifacts(blocked)),
                   PolicyAction::ConfigureMalware),
            "success");
  ArtifactMap bad = Artifacts(blocked, "2");
  bad[MalwareModelNames::Production().model] = "{not json";
  const Value::Map response = Apply(Section(true, true, false), bad);
  EXPECT_EQ(Status(response, PolicyAction::ConfigureMalware), "failure") << response.ToJson();
  ASSERT_TRUE(FileScore::GetState().productionModel);
  EXPECT_FALSE(AnswerFor(blocked)) << "the good model still denies";
}

TEST_F(FileScoreComponent, TheLargestFileSizeIsTakenOnlyWithinItsBounds) {
  struct Case {
    uint64_t bytes;
    uint64_t kept;
  };
  const std::vector<Case> cases = {
      {1048576, 1048576},       {0, 1048576},          {1048575, 1048576},
      {1073741824, 1073741824}, {1073741825, 1073741824}, {78643200, 78643200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    PolicyFileScore section = Section(false, false, false);
    section.maxFileSizeBytes = c.bytes;
    Apply(section, Artifacts(""));
    EXPECT_EQ(FileScore::GetEventSettings().maxFileSize, c.kept);
  }
}

TEST_F(FileScoreComponent, ProtectionStatusTexts) {
  FileScore::ModelSettings off;
  const FileScore::ModelSettings detect = Detect(true);
  const FileScore::ModelSettings prevent = Detect(true, true);
  struct Case {
    StatusCode status;
    const FileScore::ModelSettings* settings;
    const char* text;
    const char* recorded;
  };
  const std::vector<Case> cases = {
      {StatusCode::Success, nullptr, "Successfully enabled malware protection", "success"},
      {StatusCode::Success, &off, "Successfully disabled malware protection", "success"},
      {StatusCode::Success, &prevent, "Successfully enabled malware prevention", "success"},
      {StatusCode::Success, &detect, "Successfully enabled malware detection", "success"},
      {StatusCode::InvalidState, nullptr, "Failed to configure malware protection", "failure"},
      {StatusCode::InvalidState, &detect, "Failed to enable malware protection", "failure"},
      {StatusCode::InvalidState, &off, "Failed to disable malware protection", "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value::Map response;
    FileScore::ReportProtectionStatus(c.status, PolicyAction::ConfigureMalware, c.settings,
                                      response);
    EXPECT_TRUE(Says(response, c.text));
    EXPECT_EQ(Status(response, PolicyAction::ConfigureMalware), c.recorded);
  }
}

TEST_F(FileScoreComponent, ValidatorsAndTheDiagnosticQueueBound) {
  ArtifactContents contents;
  for (const auto& [name, text] : Artifacts("")) contents.emplace(name, Buffer(text));
  std::string message;
  EXPECT_EQ(FileScore::ValidateArtifacts(contents, message), StatusCode::Success);
  EXPECT_EQ(FileScore::ValidateUserArtifacts(contents, message), StatusCode::Success);
  contents.erase(kUserExceptionListArtifact);
  EXPECT_EQ(FileScore::ValidateUserArtifacts(contents, message), StatusCode::NotFound);
  EXPECT_EQ(message, "User exceptionlist not found");
  contents.erase(MalwareModelNames::Production().model);
  EXPECT_EQ(FileScore::ValidateArtifacts(contents, message),
            StatusCode::AnInvalidFileClassificationModelWasEncountered);
  EXPECT_EQ(message, "Unable to verify malware artifacts");

  auto& queue = FileScore::GetState().diagnosticAlerts;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(queue.Push(std::make_shared<Value::Map>()));
  EXPECT_FALSE(queue.Push(std::make_shared<Value::Map>())) << "the 101st is dropped";
  EXPECT_EQ(queue.Size(), 100u);
}

}  // namespace
