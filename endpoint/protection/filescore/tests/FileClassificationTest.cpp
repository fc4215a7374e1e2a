#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <ctime>
#include <thread>

#include "ScoringFixture.h"
#include "support/SettledChange.h"

namespace {

class FileClassification : public ScoringFixture {
 protected:
  // Classifies the file at path as the decision does, on a fresh event.
  std::shared_ptr<FileScoreExeEvent> Classified(const std::string& path,
                                                StatusCode expected = StatusCode::Success) {
    std::shared_ptr<FileScoreExeEvent> event;
    EXPECT_EQ(CreateFor(path, event), StatusCode::Success);
    if (!event) return nullptr;
    std::shared_ptr<Value::Map> document;
    EXPECT_EQ(event->SetEventFields(document, 1, false, DocumentWithoutClassification),
              StatusCode::Success);
    EXPECT_EQ(event->Classify(document), expected);
    return event;
  }

  // A row of the file's digests may exist; a verdict is what must not.
  bool HoldsCleanVerdict(const std::string& path) {
    for (const VerdictRow& row : VerdictRows(path)) {
      if (row.production_result_is_valid || row.diagnostic_result_is_valid) return true;
    }
    return false;
  }

};

TEST_F(FileClassification, ListsAndSignaturesGiveEachModelItsVerdict) {
  LoadMarkerSignatures(true, false);
  const std::string blocked = files_.Put("blocked", Elf("b"));
  const std::string marked = files_.Put("marked", Elf("NORVANE-TEST-MARKER"));
  const std::string x5marked = files_.Put("x5marked", "X5 NORVANE-TEST-MARKER");
  const std::string x5blocked = files_.Put("x5blocked", "X5 blocked by the model");
  const std::string x5user = files_.Put("x5user", "X5 user blocked");
  const std::string modelExcepted = files_.Put("modelExcepted", Elf("NORVANE-TEST-MARKER"));
  const std::string clean = files_.Put("clean", Elf("clean"));
  Configure(Detect(true), Detect(true),
            Model("p", {blocked, x5blocked}, {modelExcepted}, {x5user}), Model("d"));
  {
    FileScore::State& state = FileScore::GetState();
    WriteLocked locked(state.lock);
    FileScore::ModelSettings production = state.production;
    production.userBlocklist = true;
    FileScore::StoreSettings(state, production, state.diagnostic);
  }
  struct Case {
    const char* name;
    std::string path;
    float score;
    bool malicious;
    bool blocklisted;
    size_t productionSignatures;
    bool userBlocklisted;
  };
  const std::vector<Case> cases = {
      {"model blocklist", blocked, 1.0f, true, true, 0, false},
      {"a rule of the production set", marked, 0.0f, true, false, 1, false},
      {"X5: no scan", x5marked, 0.0f, false, false, 0, false},
      {"X5: the model lists still apply", x5blocked, 1.0f, true, true, 0, false},
      {"X5: no user blocklist", x5user, 0.0f, false, false, 0, false},
      {"model exception list", modelExcepted, 0.0f, false, false, 0, false},
      {"clean", clean, 0.0f, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto event = Classified(c.path);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->classified);
    EXPECT_TRUE(event->production.valid);
    EXPECT_FLOAT_EQ(event->production.score, c.score);
    EXPECT_EQ(event->production.malicious, c.malicious);
    EXPECT_EQ(event->production.blocklisted, c.blocklisted);
    EXPECT_EQ(event->production.userBlocklisted, c.userBlocklisted);
    EXPECT_EQ(event->production.signatures.size(), c.productionSignatures);
    EXPECT_EQ(event->production.identifier, "model-p");
    EXPECT_TRUE(event->diagnostic.valid);
    EXPECT_TRUE(event->diagnostic.signatures.empty()) << "the diagnostic set holds no rule";
    EXPECT_FALSE(event->diagnostic.malicious);
    EXPECT_EQ(log.Count("Classified (calculated) [" + c.path +
                        "] Score: [" + (c.score == 1.0f ? "1.000000" : "0.000000") +
                        "] Threshold: [0.000000]"),
              1u);
    const std::vector<VerdictRow> rows = VerdictRows(c.path);
    if (c.malicious) {
      EXPECT_FALSE(HoldsCleanVerdict(c.path)) << "a malicious outcome is never cached";
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_TRUE(rows[0].production_known_benign);
    }
  }
}

TEST_F(FileClassification, ExceptionListsAndTheUserBlocklistOverride) {
  const std::string userExcepted = files_.Put("userExcepted", Elf("u"));
  const std::string globalExcepted = files_.Put("globalExcepted", Elf("g"));
  const std::string both = files_.Put("both", Elf("g"));
  Exceptionlist::Global().Set(std::make_shared<Value::Map>(Json(PathList({userExcepted}))),
                               std::make_shared<Value::Map>(Json(PathList({both, globalExcepted}))));
  Configure(Detect(true), Detect(false), Model("p", {userExcepted, globalExcepted}, {}, {both}),
            nullptr);
  {
    FileScore::State& state = FileScore::GetState();
    WriteLocked locked(state.lock);
    FileScore::ModelSettings production = state.production;
    production.userBlocklist = true;
    FileScore::StoreSettings(state, production, state.diagnostic);
  }
  const auto user = Classified(userExcepted);
  EXPECT_FALSE(user->production.malicious) << "the user list excepts even a blocklisted file";
  const auto overridden = Classified(both);
  EXPECT_TRUE(overridden->production.userBlocklisted)
      << "a global exception yields to the user blocklist";
  EXPECT_FALSE(HoldsCleanVerdict(both));
  const auto global = Classified(globalExcepted);
  EXPECT_FALSE(global->production.malicious) << "the global list excepts what it alone names";
  EXPECT_FALSE(global->production.userBlocklisted);
}

TEST_F(FileClassification, ATrustedProcessEndsTheClassificationForBothModels) {
  const std::string path = files_.Put("trusted", Elf("t"));
  Configure(Detect(true), Detect(true), Model("p", {path}), Model("d", {path}));
  std::shared_ptr<FileScoreExeEvent> event;
  ASSERT_EQ(CreateFor(path, event), StatusCode::Success);
  const Value::Map list = Json(PathList({path}));
  ASSERT_EQ(Trust::Set(&list, nullptr), StatusCode::Success);
  std::shared_ptr<Value::Map> document;
  ASSERT_EQ(event->SetEventFields(document, 1, false, DocumentWithoutClassification),
            StatusCode::Success);
  LogCapture log;
  EXPECT_EQ(event->Classify(document), StatusCode::ProcessIsTrusted);
  EXPECT_FALSE(event->production.valid);
  EXPECT_FALSE(event->diagnostic.valid);
  EXPECT_FALSE(event->classified);
  EXPECT_EQ(log.Count("File is trusted [" + path + "]"), 1u);
  EXPECT_FALSE(HoldsCleanVerdict(path));
}

TEST_F(FileClassification, CleanVerdictsAreWrittenOnceAndReusedWhileTheyHold) {
  const std::string path = files_.Put("clean", Elf("clean"));
  WaitUntilChangeSettled(path);
  Configure(Detect(true), Detect(true), Model("p"), Model("d"));
  {
    LogCapture log;
    Classified(path);
    EXPECT_EQ(log.Count("Caching result for " + path), 1u);
  }
  std::vector<VerdictRow> rows = VerdictRows(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].production_artifacts_hash, "p");
  EXPECT_EQ(rows[0].diagnostic_artifacts_hash, "d");
  EXPECT_TRUE(rows[0].production_result_is_valid && rows[0].production_known_benign);
  EXPECT_TRUE(rows[0].diagnostic_result_is_valid && rows[0].diagnostic_known_benign);
  EXPECT_FALSE(rows[0].production_user_blocklist_was_on);
  {
    LogCapture log;
    const auto again = Classified(path);
    EXPECT_EQ(log.Count("Caching result for"), 0u) << "a second classification writes nothing";
    EXPECT_EQ(log.Count("Classified (cached) [" + path + "]"), 1u);
    EXPECT_EQ(log.Count("Classified diagnostic (cached) [" + path + "]"), 1u);
    EXPECT_EQ(again->production.artifactsHash, "p");
  }
  struct Case {
    const char* name;
    std::shared_ptr<MalwareModel> production;
    bool userBlocklist;
    bool productionCached;
  };
  const std::vector<Case> cases = {
      {"other artifacts", Model("p2"), false, false},
      {"user blocklist now on, off when written", Model("p"), true, false},
      {"unchanged", Model("p"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(Detect(true), Detect(true), c.production, Model("d"));
    {
      FileScore::State& state = FileScore::GetState();
      WriteLocked locked(state.lock);
      FileScore::ModelSettings production = state.production;
      production.userBlocklist = c.userBlocklist;
      FileScore::StoreSettings(state, production, state.diagnostic);
    }
    LogCapture log;
    Classified(path);
    EXPECT_EQ(log.Count("Classified (cached) [" + path + "]"), c.productionCached ? 1u : 0u);
    EXPECT_EQ(log.Count("Classified diagnostic (cached) [" + path + "]"), 1u);
    // A recomputed verdict rewrites the row for the current artifacts; restore it.
    Configure(Detect(true), Detect(true), Model("p"), Model("d"));
    Classified(path);
  }
}

// A verdict is kept for the change time of the version it judged, to the nanosecond, once no
// later change can share that time; a version judged in the same second as its change counts.
TEST_F(FileClassification, AVerdictHoldsForTheVersionJudgedAndNoOther) {
  Configure(Detect(true), Detect(false), Model("p"), nullptr);
  struct Case {
    const char* name;
    bool judgedTooSoon;
    bool changedSince;
    bool cachedAfter;
  };
  const Case cases[] = {
      {"settled, judged in the second of its change", false, false, true},
      {"judged too soon after its change", true, false, false},
      {"rewritten with its modification time put back", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = files_.Put(std::string("v-") + c.name, Elf("version"));
    // Judged in the second of its change (the case a whole-second comparison never kept), or
    // before the change has settled.
    std::shared_ptr<FileScoreExeEvent> event;
    for (int attempt = 0; attempt < 20; ++attempt) {
      event.reset();
      std::ofstream(path, std::ios::binary | std::ios::trunc) << Elf("version");
      if (!c.judgedTooSoon) WaitUntilChangeSettled(path);
      ASSERT_EQ(CreateFor(path, event), StatusCode::Success);
      const ScoredFileVersion& version = event->Version();
      const bool settled = FileSystem::ChangeSettled(version.changed, version.observed);
      // Early in the second, so that the verdict is written before it ends.
      const bool early = version.observed.seconds == version.changed.seconds &&
                         version.observed.nanoseconds < 500000000;
      if (c.judgedTooSoon ? !settled : early) break;
      if (!c.judgedTooSoon) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - version.observed.nanoseconds));
      }
    }
    ASSERT_EQ(FileSystem::ChangeSettled(event->Version().changed, event->Version().observed),
              !c.judgedTooSoon);
    std::shared_ptr<Value::Map> document;
    ASSERT_EQ(event->SetEventFields(document, 1, false, DocumentWithoutClassification),
              StatusCode::Success);
    {
      LogCapture log;
      ASSERT_EQ(event->Classify(document), StatusCode::Success);
      ASSERT_EQ(log.Count("Caching result for " + path), 1u);
    }
    if (c.changedSince) {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << Elf("changed");
      const timespec times[2] = {st.st_atim, st.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    LogCapture log;
    Classified(path);
    EXPECT_EQ(log.Count("Classified (cached) [" + path + "]"), c.cachedAfter ? 1u : 0u);
    EXPECT_EQ(log.Count("Classified (calculated) [" + path + "]"), c.cachedAfter ? 0u : 1u);
  }
}

TEST_F(FileClassification, ARowWrittenWithOnlyTheDiagnosticModelHoldsNoProductionVerdict) {
  const std::string path = files_.Put("diagnostic", Elf("d"));
  Configure(Detect(false), Detect(true), nullptr, Model("d"));
  Classified(path);
  const std::vector<VerdictRow> rows = VerdictRows(path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].production_result_is_valid);
  EXPECT_TRUE(rows[0].production_known_benign);
  EXPECT_TRUE(rows[0].diagnostic_result_is_valid);
}

TEST_F(FileClassification, AFailedSignatureScanLeavesNoCleanVerdictAnywhere) {
  LoadMarkerSignatures(true, false);
  const std::string path = files_.Put("unscanned", Elf("NORVANE-TEST-MARKER"));
  Configure(Detect(true), Detect(false), Model("p"), nullptr);
  {
    FileScore::State& state = FileScore::GetState();
    WriteLocked locked(state.lock);
    state.signatureKey.identifier = "a set that is not loaded";
  }
  const auto event = Classified(path);
  EXPECT_TRUE(event->scanIncomplete);
  EXPECT_FALSE(event->production.malicious) << "nothing matched, so nothing alerts";
  EXPECT_FALSE(HoldsCleanVerdict(path)) << "no known-benign row";
  EXPECT_TRUE(AnswerFor(path));
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ScoredFileVersion version;
  ASSERT_EQ(ScoredFileVersion::FromDescriptor(fd, version), StatusCode::Success);
  close(fd);
  FileScoreMarks marks;
  EXPECT_FALSE(FileScoreCache::Global().IsClean(path, version, marks)) << "no clean mark";

  // Once the scan works again the next event scans and finds the marker.
  LoadMarkerSignatures(true, false);
  EXPECT_TRUE(Classified(path)->production.malicious);
}

TEST_F(FileClassification, AnEnabledModelThatIsNotLoadedFailsEveryFile) {
  const std::string path = files_.Put("nomodel", Elf("n"));
  Configure(Detect(true), Detect(false), nullptr, nullptr);
  const auto event = Classified(path, StatusCode::InvalidState);
  EXPECT_FALSE(event->classified);
  Configure(Detect(false), Detect(false), nullptr, nullptr);
  EXPECT_TRUE(Classified(path)->classified) << "with both models off there is nothing to do";
}

}  // namespace
