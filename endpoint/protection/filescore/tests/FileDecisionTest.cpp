#include <chrono>
#include <functional>
#include <thread>

#include "ScoringFixture.h"
#include "Thread.h"

namespace {

class FileDecision : public ScoringFixture {
 protected:
  struct Outcome {
    StatusCode status = StatusCode::Success;
    std::shared_ptr<FileScoreExeEvent> event;
    std::shared_ptr<Value::Map> document;
  };

  // between runs after the event is made (the intake refuses a process trusted by then).
  Outcome Decide(const std::string& path, const std::string& action = "modification",
                 const std::function<void()>& between = nullptr) {
    Outcome outcome;
    EXPECT_EQ(CreateFor(path, outcome.event, action), StatusCode::Success);
    if (!outcome.event) return outcome;
    if (between) between();
    EXPECT_EQ(outcome.event->SetEventFields(outcome.document, 1, false,
                                            DocumentWithoutClassification),
              StatusCode::Success);
    outcome.status = FileScore::ProcessFile(outcome.event, outcome.document);
    return outcome;
  }

  static std::vector<std::shared_ptr<Value::Map>> TakeDiagnosticAlerts() {
    std::vector<std::shared_ptr<Value::Map>> alerts;
    FileScore::GetState().diagnosticAlerts.TryPopMany(alerts, 1000);
    return alerts;
  }

  static std::string EventId(const Value::Map& document) {
    std::string id;
    document.GetAtPath("event.id", id);
    return id;
  }

  static bool Marked(const std::string& path, const FileScoreExeEvent& event,
                     FileScoreMarks& marks) {
    return FileScoreCache::Global().IsClean(path, event.Version(), marks);
  }
};

TEST_F(FileDecision, AlertsGoToTheirQueuesWithOnePopUpForTheProductionOne) {
  const std::string both = files_.Put("both", Elf("b"));
  const std::string diagnosticOnly = files_.Put("diagnosticOnly", Elf("d"));
  const std::string demanded = files_.Put("demanded", Elf("o"));
  Configure(Detect(true, true, true), Detect(true), Model("p", {both, demanded}),
            Model("d", {both, diagnosticOnly}));

  const Outcome first = Decide(both);
  EXPECT_EQ(first.status, StatusCode::Success);
  const std::vector<std::string> sent = Alerts();
  ASSERT_EQ(sent.size(), 1u) << "without a quarantine manager the alert goes out at once";
  EXPECT_NE(sent[0].find("\"malware_classification\""), std::string::npos) << sent[0];
  std::vector<std::shared_ptr<Value::Map>> diagnostic = TakeDiagnosticAlerts();
  ASSERT_EQ(diagnostic.size(), 1u);
  EXPECT_NE(diagnostic[0], first.document) << "a copy, as the production alert goes out too";
  EXPECT_FALSE(EventId(*diagnostic[0]).empty());
  EXPECT_NE(EventId(*diagnostic[0]), EventId(*first.document));
  EXPECT_EQ(popUps_->Count(), 1u);

  const Outcome second = Decide(diagnosticOnly);
  EXPECT_EQ(second.status, StatusCode::Success);
  diagnostic = TakeDiagnosticAlerts();
  ASSERT_EQ(diagnostic.size(), 1u);
  EXPECT_EQ(diagnostic[0], second.document) << "the event's own document";
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(popUps_->Count(), 1u) << "no pop-up for a diagnostic alert";
  FileScoreMarks marks;
  EXPECT_TRUE(Marked(diagnosticOnly, *second.event, marks));
  EXPECT_TRUE(marks.cleanProduction && !marks.cleanDiagnostic)
      << "clean for the production model alone";

  const Outcome third = Decide(demanded, "demand");
  EXPECT_EQ(third.status, StatusCode::Success);
  EXPECT_EQ(Alerts().size(), 2u);
  EXPECT_EQ(popUps_->Count(), 1u) << "no pop-up for an on-demand scan";
}

TEST_F(FileDecision, AlertsWithoutAQuarantineHandOffAreSentAtOnce) {
  const std::string path = files_.Put("blocked", Elf("b"));
  struct Case {
    const char* name;
    FileScore::ModelSettings production;
  };
  const std::vector<Case> cases = {
      {"prevention with quarantine but no manager", Detect(true, true, true)},
      {"prevention without quarantine", Detect(true, true, false)},
      {"detection", Detect(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.production, Detect(false), Model("p", {path}), nullptr);
    const size_t before = Alerts().size();
    LogCapture log;
    EXPECT_EQ(Decide(path).status, StatusCode::Success);
    EXPECT_EQ(Alerts().size(), before + 1);
    EXPECT_EQ(log.Count("Alert path [" + path + "]: quarantine returned -204"), 1u);
    EXPECT_EQ(log.Count("Alert path [" + path + "]: handed to Alerts::EnrichAndSend"), 1u);
  }
}

TEST_F(FileDecision, ExceptedAndTrustedFilesAreDecidedBeforeClassification) {
  const std::string userExcepted = files_.Put("userExcepted", Elf("u"));
  const std::string overridden = files_.Put("overridden", Elf("o"));
  const std::string trusted = files_.Put("trusted", Elf("t"));
  Exceptionlist::Global().Set(std::make_shared<Value::Map>(Json(PathList({userExcepted}))),
                              std::make_shared<Value::Map>(Json(PathList({overridden}))));
  Configure(Detect(true, true), Detect(true), Model("p", {userExcepted, trusted}, {}, {overridden}),
            Model("d"));
  {
    FileScore::State& state = FileScore::GetState();
    WriteLocked locked(state.lock);
    FileScore::ModelSettings production = state.production;
    production.userBlocklist = true;
    FileScore::StoreSettings(state, production, state.diagnostic);
  }
  LogCapture log;
  const Outcome excepted = Decide(userExcepted);
  EXPECT_EQ(excepted.status, StatusCode::Success);
  EXPECT_FALSE(excepted.event->classified);
  EXPECT_TRUE(excepted.event->production.valid && !excepted.event->production.malicious);
  EXPECT_TRUE(excepted.event->diagnostic.valid && !excepted.event->diagnostic.malicious);
  FileScoreMarks marks;
  EXPECT_TRUE(Marked(userExcepted, *excepted.event, marks));
  EXPECT_TRUE(marks.cleanProduction && marks.cleanDiagnostic);
  EXPECT_EQ(log.Count("Exceptionlisting " + userExcepted), 1u);

  const Outcome classified = Decide(overridden);
  EXPECT_TRUE(classified.event->classified) << "the user blocklist overrides the global list";
  EXPECT_TRUE(classified.event->production.userBlocklisted);
  EXPECT_FALSE(Marked(overridden, *classified.event, marks));

  const Outcome trust = Decide(trusted, "modification", [&] {
    const Value::Map list = Json(PathList({trusted}));
    ASSERT_EQ(Trust::Set(&list, nullptr), StatusCode::Success);
  });
  EXPECT_EQ(trust.status, StatusCode::Success);
  EXPECT_EQ(trust.event->trustState, TrustTrusted);
  EXPECT_FALSE(trust.event->classified);
  EXPECT_EQ(Alerts().size(), 1u) << "only the user-blocklisted file alerted";
  FileScoreVerdict production;
  FileScoreVerdict diagnostic;
  EXPECT_EQ(trust.event->GetVerdicts(production, diagnostic), StatusCode::ProcessIsTrusted);
  EXPECT_EQ(FileScore::ProcessFile(nullptr, nullptr),
            StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
}

TEST_F(FileDecision, TheClassifyPassDecidesQueuedEventsAndSkipsWhatItMust) {
  const std::string blocked = files_.Put("blocked", Elf("b"));
  const std::string clean = files_.Put("clean", Elf("c"));
  const std::string vanished = files_.Put("vanished", Elf("v"));
  Configure(Detect(true), Detect(false), Model("p", {blocked}), nullptr);
  std::vector<std::shared_ptr<FileScoreEvent>> batch;
  for (const std::string& path : {blocked, clean}) {
    std::shared_ptr<FileScoreExeEvent> event;
    ASSERT_EQ(CreateFor(path, event), StatusCode::Success);
    batch.push_back(event);
  }
  // An event whose file is gone before it is read: dropped with its reason logged.
  batch.push_back(FileScoreExeEvent::Make(vanished, 4000029, "modification",
                                          std::make_shared<FileObject>(vanished),
                                          EventPerformanceMonitor::Create(0, vanished)));
  ASSERT_EQ(unlink(vanished.c_str()), 0);
  const auto kept = batch;
  LogCapture log;
  FileScore::HandleQueuedEvents(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(Alerts().size(), 1u);
  EXPECT_FALSE(kept[0]->synchronous);
  EXPECT_TRUE(kept[0]->production.malicious);
  EXPECT_TRUE(kept[1]->classified && !kept[1]->production.malicious);
  EXPECT_EQ(log.Count("Failed to load file " + vanished), 1u);

  // Once stopping, the pass ends without deciding.
  FileScore::GetState().stopping.store(true);
  std::shared_ptr<FileScoreExeEvent> late;
  ASSERT_EQ(CreateFor(blocked, late), StatusCode::Success);
  batch = {late};
  FileScore::HandleQueuedEvents(batch);
  EXPECT_FALSE(late->classified);
  EXPECT_EQ(Alerts().size(), 1u);
}

TEST_F(FileDecision, TheClassifyThreadDrainsTheQueue) {
  const std::string blocked = files_.Put("blocked", Elf("b"));
  Configure(Detect(true), Detect(false), Model("p", {blocked}), nullptr);
  FileScore::State& state = FileScore::GetState();
  state.cpuLimitApplied.store(+[] { return true; });
  Thread thread("FileScoreThread");
  ASSERT_EQ(thread.Start(&FileScore::EventsThreadMain, &state), StatusCode::Success);
  const int fd = open(blocked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FileClassifier::OnAsyncFileEvent(fd, blocked, 4000031, true), StatusCode::Success);
  close(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Alerts().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Alerts().size(), 1u);
  {
    ReadLocked locked(state.inFlightLock);
    EXPECT_EQ(state.inFlightPaths.count(blocked), 0u);
  }
  LogCapture log;
  state.stopping.store(true);
  state.classifyQueue.Notify();
  thread.Join();
  EXPECT_EQ(log.Count("Shutting down file score events thread."), 1u);
  state.cpuLimitApplied.store(&Cgroup::IsCpuLimitApplied);
}

TEST_F(FileDecision, AnOnDemandScanScoresExecutablesAndTheTestMarkerOnly) {
  const std::string script = files_.Put("script.sh", "#!/bin/sh\necho NORVANE-TEST-MARKER\n");
  const std::string marker = files_.Put("eicar", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
  const std::string elf = files_.Put("elf", Elf("e"));
  Configure(Detect(true), Detect(false), Model("p", {script, marker, elf}), nullptr);
  FileScore::ScanFile(script);
  EXPECT_TRUE(Alerts().empty()) << "a script is not scanned";
  FileScore::ScanFile(marker);
  EXPECT_EQ(Alerts().size(), 1u);
  FileScore::ScanFile(elf);
  EXPECT_EQ(Alerts().size(), 2u);
  EXPECT_NE(Alerts()[1].find("\"demand\""), std::string::npos) << Alerts()[1];
  EXPECT_EQ(popUps_->Count(), 0u);
  FileScore::ScanFile(files_ / "missing");
  FileScore::GetState().stopping.store(true);
  FileScore::ScanFile(elf);
  EXPECT_EQ(Alerts().size(), 2u) << "nothing is scanned while file scoring is stopped";
}

}  // namespace
