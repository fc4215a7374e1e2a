#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "EventSources.h"
#include "PolicyResponse.h"
#include "ScoringFixture.h"
#include "support/SettledChange.h"

namespace {

class FileIntake : public ScoringFixture {
 protected:
  void TrustFile(const std::string& path) {
    const Value::Map list = Json(PathList({path}));
    ASSERT_EQ(Trust::Set(&list, nullptr), StatusCode::Success);
  }
};

TEST_F(FileIntake, CreateReadsTheDescriptorWithinItsBoundsOrRefuses) {
  const std::string exact = files_.Put("exact", std::string(4096, 'e'));
  const std::string over = files_.Put("over", std::string(4097, 'o'));
  const std::string empty = files_.Put("empty", "");
  const std::string small = files_.Put("small", Elf("small"));
  const std::string trusted = files_.Put("trusted", Elf("trusted"));
  TrustFile(trusted);
  struct Case {
    const char* name;
    std::string path;
    int64_t pid;
    bool presetEvent;
    StatusCode expected;
    size_t contentSize;
  };
  const std::vector<Case> cases = {
      {"exactly the largest size is read whole", exact, 7, false, StatusCode::Success, 4096},
      {"one byte more", over, 7, false, StatusCode::TooBig, 0},
      {"an empty file", empty, 7, false, StatusCode::DataSizeIncorrect, 0},
      {"pid 0", small, 0, false, StatusCode::InvalidParameter, 0},
      {"a negative pid", small, -3, false, StatusCode::InvalidParameter, 0},
      {"an out-pointer already set", small, 7, true, StatusCode::InvalidInput, 0},
      {"a trusted process", trusted, 7, false, StatusCode::ProcessIsTrusted, 0},
      {"an ordinary file", small, 7, false, StatusCode::Success, Elf("small").size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FileScoreExeEvent> event;
    std::shared_ptr<FileScoreExeEvent> preset;
    if (c.presetEvent) {
      ASSERT_EQ(CreateFor(small, preset), StatusCode::Success);
      event = preset;
    }
    auto monitor = EventPerformanceMonitor::Create(0, c.path);
    const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FileScoreExeEvent::Create(fd, c.path, c.pid, "modification", monitor, event),
              c.expected);
    close(fd);
    if (c.expected != StatusCode::Success) {
      EXPECT_EQ(event, preset) << "nothing is built";
      if (!c.presetEvent) {
        EXPECT_TRUE(monitor->IsFinished()) << "the monitor given is finished";
      }
      continue;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Content()->GetSize(), c.contentSize);
    EXPECT_EQ(event->GetPath(), c.path);
    EXPECT_EQ(event->Action(), "modification");
    EXPECT_TRUE(event->HasVersion());
    struct stat info {};
    ASSERT_EQ(stat(c.path.c_str(), &info), 0);
    EXPECT_EQ(event->Version().inode, static_cast<uint64_t>(info.st_ino));
    EXPECT_FALSE(monitor->IsFinished()) << "the event took the monitor over";
  }
  std::shared_ptr<FileScoreExeEvent> none;
  EXPECT_EQ(FileScoreExeEvent::Create(-1, small, 7, "modification", nullptr, none),
            StatusCode::InvalidFile);
  EXPECT_FALSE(none);
}

TEST_F(FileIntake, ACloseAfterWriteClearsTheScoreEntryEvenWhenSuppressedAndPidZeroTouchesNothing) {
  const std::string path = files_.Put("written", Elf("w"));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ScoredFileVersion version;
  ASSERT_EQ(ScoredFileVersion::FromDescriptor(fd, version), StatusCode::Success);
  FileScoreMarks marks;

  FileScoreCache::Global().Update(path, version, true, true);
  EXPECT_EQ(FileClassifier::OnAsyncFileEvent(fd, path, 0, true), StatusCode::Success);
  EXPECT_TRUE(FileScoreCache::Global().IsClean(path, version, marks)) << "pid 0 keeps the entry";
  EXPECT_FALSE(WriteSuppressionCache::Global().Contains(path)) << "pid 0 counts no write";

  // Ten writes pass, the eleventh, quick, is suppressed; each still clears the score entry.
  for (int write = 1; write <= 11; ++write) {
    SCOPED_TRACE(write);
    FileScoreCache::Global().Update(path, version, true, true);
    {
      FileScore::State& state = FileScore::GetState();
      WriteLocked locked(state.inFlightLock);
      state.inFlightPaths.clear();
      state.classifyQueue.Clear();
    }
    LogCapture log;
    EXPECT_EQ(FileClassifier::OnAsyncFileEvent(fd, path, 4000023, true), StatusCode::Success);
    EXPECT_FALSE(FileScoreCache::Global().IsClean(path, version, marks));
    const bool suppressed = log.Count("Discarding file score event for: " + path) == 1;
    EXPECT_EQ(suppressed, write == 11);
    EXPECT_EQ(FileScore::GetState().classifyQueue.Size(), suppressed ? 0u : 1u);
  }
  close(fd);
}

TEST_F(FileIntake, AQueuedPathIsRefusedUntilTheClassifyThreadTakesIt) {
  const std::string path = files_.Put("queued", Elf("q"));
  FileScore::State& state = FileScore::GetState();
  std::shared_ptr<FileScoreExeEvent> first;
  std::shared_ptr<FileScoreExeEvent> second;
  ASSERT_EQ(CreateFor(path, first), StatusCode::Success);
  ASSERT_EQ(CreateFor(path, second), StatusCode::Success);
  EXPECT_EQ(FileScore::QueueEvent(first), StatusCode::Success);
  EXPECT_EQ(FileScore::QueueEvent(second), StatusCode::QueueFull);
  EXPECT_EQ(state.classifyQueue.Size(), 1u);
  EXPECT_EQ(FileScore::QueueEvent(nullptr), StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);

  // What the thread does when it takes a batch: the paths leave the in-flight set.
  std::vector<std::shared_ptr<FileScoreEvent>> batch;
  ASSERT_TRUE(state.classifyQueue.TryPopMany(batch, 12));
  {
    WriteLocked locked(state.inFlightLock);
    for (const auto& event : batch) state.inFlightPaths.erase(event->GetPath());
  }
  EXPECT_EQ(FileScore::QueueEvent(second), StatusCode::Success);

  state.classifyQueue.SetMaxSize(1);
  const std::string other = files_.Put("other", Elf("o"));
  std::shared_ptr<FileScoreExeEvent> refused;
  ASSERT_EQ(CreateFor(other, refused), StatusCode::Success);
  EXPECT_EQ(FileScore::QueueEvent(refused), StatusCode::QueueFull) << "a full queue";
  ReadLocked locked(state.inFlightLock);
  EXPECT_EQ(state.inFlightPaths.count(other), 0u) << "a refused event is not in flight";
}

TEST_F(FileIntake, TheClassifyQueueServesHigherPriorityFirstThenTheOlderEvent) {
  std::vector<std::shared_ptr<FileScoreExeEvent>> events(4);
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(CreateFor(files_.Put("p" + std::to_string(i), Elf()), events[i]),
              StatusCode::Success);
  }
  events[2]->priority = 5;
  FileScore::State& state = FileScore::GetState();
  for (size_t i : {3u, 1u, 2u, 0u}) ASSERT_TRUE(state.classifyQueue.Push(events[i]));
  std::vector<std::shared_ptr<FileScoreEvent>> taken;
  ASSERT_TRUE(state.classifyQueue.TryPopMany(taken, 12));
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0], events[2]);
  EXPECT_EQ(taken[1], events[0]);
  EXPECT_EQ(taken[2], events[1]);
  EXPECT_EQ(taken[3], events[3]);
}

TEST_F(FileIntake, PermissionAnswers) {
  const std::string marked = files_.Put("marked", Elf("blocked"));
  const std::string clean = files_.Put("clean", Elf("clean"));
  const std::string empty = files_.Put("empty", "");
  const std::string big = files_.Put("big", std::string(4097, 'b'));
  const std::string trusted = files_.Put("trusted", Elf("t"));
  struct Case {
    const char* name;
    FileScore::ModelSettings production;
    std::string path;
    bool trust;
    bool allow;
    size_t alerts;
  };
  const std::vector<Case> cases = {
      {"prevention denies a blocklisted file", Detect(true, true), marked, false, false, 1},
      {"detection alone allows it and alerts", Detect(true), marked, false, true, 1},
      {"a clean file runs", Detect(true, true), clean, false, true, 0},
      {"an empty file runs", Detect(true, true), empty, false, true, 0},
      {"one byte over the largest size runs", Detect(true, true), big, false, true, 0},
      {"a trusted process runs", Detect(true, true), trusted, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Alerts().size();
    FileScoreCache::Global().Reset();
    Configure(c.production, Detect(false), Model("h", {marked, big, trusted}), nullptr);
    if (c.trust) TrustFile(c.path);
    EXPECT_EQ(AnswerFor(c.path), c.allow);
    EXPECT_EQ(Alerts().size() - before, c.alerts);
    Trust::Reset();
  }
}

TEST_F(FileIntake, ACleanMarkForEveryModelOnAllowsWithoutReading) {
  const std::string path = files_.Put("cached", Elf("cached"));
  Configure(Detect(true, true), Detect(true), Model("p", {path}), Model("d"));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ScoredFileVersion version;
  ASSERT_EQ(ScoredFileVersion::FromDescriptor(fd, version), StatusCode::Success);
  close(fd);

  // Clean for both: allowed though the blocklist now names it.
  FileScoreCache::Global().Update(path, version, true, true);
  EXPECT_TRUE(AnswerFor(path));
  EXPECT_TRUE(Alerts().empty());

  // The production mark alone, with diagnostic detection on: scored and denied.
  FileScoreCache::Global().Reset();
  FileScoreCache::Global().Update(path, version, true, false);
  EXPECT_FALSE(AnswerFor(path));
  EXPECT_EQ(Alerts().size(), 1u);

  // Clean marks for another version of the path do not count.
  FileScoreCache::Global().Reset();
  ScoredFileVersion older = version;
  older.size += 1;
  FileScoreCache::Global().Update(path, older, true, true);
  EXPECT_FALSE(AnswerFor(path));
}

// The permission path leaves its FILE rows for after the answer; a decision that comes before
// them, on any thread, still reads them.
TEST_F(FileIntake, PermissionRowWritesWaitForTheAnswerYetEveryLaterDecisionSeesThem) {
  const std::string path = files_.Put("first-time", Elf("first"));
  WaitUntilChangeSettled(path);
  Configure(Detect(true, true), Detect(false), Model("h"), nullptr);
  const auto decide = [&](bool onAnotherThread) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    bool allow = false;
    const auto run = [&] { FileClassifier::OnPermissionEvent(fd, path, 4000019, &allow); };
    if (onAnotherThread) {
      std::thread(run).join();
    } else {
      run();
    }
    close(fd);
    return allow;
  };
  // A file never seen: no cache.db row, no score or file-object entry.
  const auto firstDecision = [&] {
    FileScoreCache::Global().Reset();
    FileObjectInMemoryCache::Global().Reset(64);
    ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
    for (const std::string& file : FileCache::DatabaseFiles()) std::remove(file.c_str());
    ASSERT_EQ(FileCache::Start(), StatusCode::Success);
    EXPECT_TRUE(decide(false));
  };
  for (const bool onAnotherThread : {false, true}) {
    SCOPED_TRACE(onAnotherThread ? "second decision on another thread" : "on the same thread");
    ASSERT_NO_FATAL_FAILURE(firstDecision());
    // The digests and the verdict wait; nothing is in the row yet.
    EXPECT_EQ(FileCache::PendingRowWriteCount(), 2u);
    EXPECT_TRUE(VerdictRows(path).empty());

    // Only the database can answer the next decision now.
    FileScoreCache::Global().Reset();
    LogCapture log;
    EXPECT_TRUE(decide(onAnotherThread));
    EXPECT_EQ(log.Count("Classified (cached) [" + path + "]"), 1u);
    EXPECT_EQ(log.Count("Classified (calculated)"), 0u);
    EXPECT_EQ(FileCache::PendingRowWriteCount(), 0u);
    const std::vector<VerdictRow> rows = VerdictRows(path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].production_result_is_valid && rows[0].production_known_benign);
    EXPECT_EQ(rows[0].production_artifacts_hash, "h");
  }

  // Answered: the writes are made at once. Stopped: they are made before the database closes.
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "stopped before the answer");
    ASSERT_NO_FATAL_FAILURE(firstDecision());
    ASSERT_EQ(FileCache::PendingRowWriteCount(), 2u);
    if (answered) {
      FileClassifier::OnPermissionAnswered();
    } else {
      ASSERT_EQ(FileCache::Stop(), StatusCode::Success);
      ASSERT_EQ(FileCache::Start(), StatusCode::Success);
    }
    EXPECT_EQ(FileCache::PendingRowWriteCount(), 0u);
    EXPECT_EQ(VerdictRows(path).size(), 1u);
  }
}

TEST_F(FileIntake, TheDeadlockGuardFailsBothMalwareActionsOnceFanotifyGaveUp) {
  std::atomic<bool>& disabled = EventSources::Instance().fanotifyDisabled;
  Value::Map response;
  EXPECT_EQ(PlatformFileScore::CheckDeadlockGuard(response), StatusCode::Success);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureMalware), "");
  disabled.store(true);
  EXPECT_EQ(PlatformFileScore::CheckDeadlockGuard(response), StatusCode::InvalidState);
  disabled.store(false);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureMalware), "failure");
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureDiagnosticMalware),
            "failure");
  EXPECT_NE(response.ToJson().find("Disabled due to potential system deadlock"), std::string::npos);
}

}  // namespace
