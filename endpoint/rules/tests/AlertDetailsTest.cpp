#include "AlertDetails.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Buffer.h"
#include "EventOptions.h"
#include "KDSUtilities.h"
#include "MemoryScanRuleState.h"
#include "ProcessCache.h"
#include "Value.h"
#include "support/FakeClock.h"

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kEpoch2021 = 1609459200;  // 2021-01-01T00:00:00Z
constexpr uint64_t kTicks2021 = kEpoch2021 * 10000000 + KDSUtilities::kTicksAt1970;

int gSleeps = 0;
void (*gOnSleep)() = nullptr;
void CountSleep(uint32_t us) {
  EXPECT_EQ(us, AlertDetails::kWaitSleepUs);
  ++gSleeps;
  if (gOnSleep != nullptr) gOnSleep();
}

std::shared_ptr<ProcessCacheEntry> Entry(uint32_t pid, const std::string& entityId,
                                         const std::string& action) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(static_cast<int32_t>(pid));
  entry->SetUniquePid(entityId);
  if (!action.empty()) entry->SetEventAction(TextList{action});
  return entry;
}

// A child running sleep(1) that the test can read through procfs.
class SleepingChild {
 public:
  explicit SleepingChild(const std::string& program = "/bin/sleep") {
    pid_ = fork();
    if (pid_ == 0) {
      execl(program.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    const std::string cmdline = "/proc/" + std::to_string(pid_) + "/cmdline";
    for (int i = 0; i < 500; ++i) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(exe, error);
      // Mid-exec the new image is already named while its arguments are not in place yet.
      std::ifstream arguments(cmdline);
      const bool placed = arguments.get() != std::ifstream::traits_type::eof();
      if (!error && target.filename() == std::filesystem::path(program).filename() && placed) {
        executable_ = target.string();
        break;
      }
      usleep(2000);
    }
  }
  ~SleepingChild() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  const std::string& executable() const { return executable_; }

 private:
  pid_t pid_ = -1;
  std::string executable_;
};

class AlertDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(CLOCK_MONOTONIC, 5000 * kMs);
    clock_.Set(CLOCK_REALTIME, (kEpoch2021 + 100) * 1000000000ull);
    AlertDetails::SetProcessCache(&cache_);
    AlertDetails::SetSleepFunction(&CountSleep);
    AlertDetails::ResetCaches();
    gSleeps = 0;
    gOnSleep = nullptr;
  }
  void TearDown() override {
    AlertDetails::SetProcessCache(nullptr);
    AlertDetails::SetSleepFunction(nullptr);
    AlertDetails::ResetCaches();
    MemoryScanRuleState::Global().md5.store(false);
    MemoryScanRuleState::Global().sha1.store(false);
    EventOptions::Global().SessionData.Set(false);
    gOnSleep = nullptr;
  }

  FakeClock clock_;
  ProcessCache cache_{16, 16};
};

TEST_F(AlertDetailsTest, AMissingPidIsWaitedForOncePerTenSeconds) {
  ASSERT_EQ(cache_.Insert(Entry(1, "other", "exec")), StatusCode::Success);
  const struct {
    uint64_t advanceMs;
    int sleeps;
  } steps[] = {{0, 200}, {9999, 0}, {2, 200}, {0, 0}};
  for (const auto& step : steps) {
    clock_.Advance(CLOCK_MONOTONIC, step.advanceMs * kMs);
    gSleeps = 0;
    ProcessDetails details;
    AlertDetails::FindProcess(4000000, details, 15);
    EXPECT_EQ(gSleeps, step.sleeps) << "after " << step.advanceMs << " ms";
    EXPECT_FALSE(details.entry);
    EXPECT_EQ(details.pid, 4000000u);
    EXPECT_EQ(details.lookupFlags, 15u);
  }
}

TEST_F(AlertDetailsTest, WhileShuttingDownTheAttemptsRunWithoutSleepingAndStillMarkThePid) {
  ASSERT_EQ(cache_.Insert(Entry(1, "other", "exec")), StatusCode::Success);
  ServiceShutdown::Set(true);
  ProcessDetails details;
  AlertDetails::FindProcess(4000000, details, 15);
  ServiceShutdown::Set(false);
  EXPECT_EQ(gSleeps, 0);
  AlertDetails::FindProcess(4000000, details, 15);
  EXPECT_EQ(gSleeps, 0) << "the pid counts as missing for 10 s";
}

TEST_F(AlertDetailsTest, AnEmptyProcessCacheEndsTheWaitAtOnceAndRecordsNothing) {
  ProcessDetails details;
  AlertDetails::FindProcess(4000000, details, 15);
  EXPECT_EQ(gSleeps, 0);
  ASSERT_EQ(cache_.Insert(Entry(1, "other", "exec")), StatusCode::Success);
  AlertDetails::FindProcess(4000000, details, 15);
  EXPECT_EQ(gSleeps, 200) << "the empty-cache stop must not have marked the pid missing";
}

std::shared_ptr<ProcessCacheEntry> gForked;

TEST_F(AlertDetailsTest, AForkEntryIsWaitedPastUntilItsProgramIsKnown) {
  gForked = Entry(4000001, "forked", "fork");
  ASSERT_EQ(cache_.Insert(gForked), StatusCode::Success);

  ProcessDetails quick;
  AlertDetails::FindProcess(4000001, quick, 11);
  EXPECT_EQ(quick.entry, gForked) << "without waiting the fork entry is taken";
  EXPECT_EQ(gSleeps, 0);

  gOnSleep = [] {
    if (gSleeps == 3) gForked->SetEventAction(TextList{"exec"});
  };
  ProcessDetails waited;
  AlertDetails::FindProcess(4000001, waited, 15);
  EXPECT_EQ(gSleeps, 3);
  EXPECT_EQ(waited.entry, gForked);
  gForked.reset();
}

TEST_F(AlertDetailsTest, AnEntryTheCallerSetIsPreferredWhenWaiting) {
  auto cached = Entry(4000002, "cached", "exec");
  cached->SetProcessName("cached-name");
  ASSERT_EQ(cache_.Insert(cached), StatusCode::Success);
  auto mine = Entry(4000002, "mine", "exec");
  mine->SetProcessName("my-name");

  ProcessDetails details;
  details.entry = mine;
  AlertDetails::FindProcess(4000002, details, 15);
  EXPECT_EQ(details.entry, mine);
  EXPECT_EQ(details.name, "my-name");
  EXPECT_EQ(gSleeps, 0);
}

TEST_F(AlertDetailsTest, ALiveChildIsReadFromProcfs) {
  SleepingChild child;
  ASSERT_FALSE(child.executable().empty());
  ProcessDetails details;
  AlertDetails::FindProcess(child.pid(), details, 3);
  EXPECT_EQ(details.executable, child.executable());
  EXPECT_EQ(details.name, "sleep");
  EXPECT_EQ(details.ppid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(details.pgid, static_cast<uint64_t>(getpgrp()));
  EXPECT_EQ(details.args, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_EQ(details.commandLine, "sleep 30");
  if (details.userName) {
    EXPECT_FALSE(details.userName->empty()) << "an unknown owner leaves the user out";
  }
  ASSERT_TRUE(details.start.has_value());
  EXPECT_EQ(details.start->nanoseconds, 0u);
  EXPECT_FALSE(details.entry);
}

TEST_F(AlertDetailsTest, CachedFieldsOverrideTheLiveOnesAndTheExecutableIsHashed) {
  SleepingChild child;
  ASSERT_FALSE(child.executable().empty());
  MemoryScanRuleState::Global().sha1.store(true);
  auto entry = Entry(child.pid(), "cached", "exec");
  entry->SetParentPid(77);
  entry->SetCreationTime(kTicks2021 + 1234567);
  entry->SetCommandLine("cached line");
  entry->SetRealUserName("alice");
  entry->SetMd5("md5-of-entry");
  entry->SetSha256("sha256-of-entry");
  ASSERT_EQ(cache_.Insert(entry), StatusCode::Success);

  ProcessDetails details;
  AlertDetails::FindProcess(child.pid(), details, 11);
  EXPECT_EQ(details.entry, entry);
  EXPECT_EQ(details.ppid, 77u);
  ASSERT_TRUE(details.start.has_value());
  EXPECT_EQ(details.start->seconds, static_cast<int64_t>(kEpoch2021));
  EXPECT_EQ(details.start->nanoseconds, 123456700u);
  EXPECT_EQ(details.commandLine, "cached line");
  EXPECT_EQ(details.userName, "alice");
  EXPECT_EQ(details.executable, child.executable()) << "the entry has no path: the live one stays";
  ASSERT_TRUE(details.hashes.has_value());
  EXPECT_EQ(details.hashes->md5, "") << "MD5 is off";
  EXPECT_EQ(details.hashes->sha256, "sha256-of-entry");
  EXPECT_EQ(details.hashes->sha1.size(), 40u) << "completed from the executable file";
  ASSERT_TRUE(details.executableFile.has_value());
  ASSERT_TRUE(details.executableFile->hashes.has_value());
  EXPECT_EQ(details.executableFile->hashes->sha256.size(), 64u);
}

// The executable's object may hold digests of an older file at that path: the section must
// carry those of the program that runs now.
TEST_F(AlertDetailsTest, TheExecutableDigestsFollowTheFileThatNowHasThePath) {
  char folder[] = "/tmp/alert-details-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string program = std::string(folder) + "/napper";
  std::ofstream(program) << "an older file";
  FileObjectInMemoryCache files(8);
  files.SetFactory([](const std::string& path, int descriptor) {
    return std::make_shared<FileObject>(path, descriptor);
  });
  AlertDetails::SetFileObjectCache(&files);
  std::shared_ptr<FileObject> older;
  ASSERT_EQ(files.Get(program, older), StatusCode::Success);
  FileInfo olderInfo;
  ASSERT_EQ(older->GetInfoWithHashes(FileHashOptions::Sha256, olderInfo), StatusCode::Success);

  const std::string copy = program + ".new";
  std::filesystem::copy_file("/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  ASSERT_EQ(rename(copy.c_str(), program.c_str()), 0);
  FileObject current(program);
  FileInfo currentInfo;
  ASSERT_EQ(current.GetInfoWithHashes(FileHashOptions::Sha256, currentInfo), StatusCode::Success);
  {
    SleepingChild child(program);
    ASSERT_EQ(child.executable(), program);
    ProcessDetails details;
    AlertDetails::FindProcess(child.pid(), details, FromCache | FromProc | ExecutableFile);
    ASSERT_TRUE(details.executableFile.has_value());
    ASSERT_TRUE(details.executableFile->hashes.has_value());
    EXPECT_EQ(details.executableFile->hashes->sha256, currentInfo.hashes->sha256);
    EXPECT_NE(details.executableFile->hashes->sha256, olderInfo.hashes->sha256);
    EXPECT_EQ(details.executableFile->inode, currentInfo.inode);
    ASSERT_TRUE(details.hashes.has_value());
    EXPECT_EQ(details.hashes->sha256, currentInfo.hashes->sha256);
  }
  AlertDetails::SetFileObjectCache(nullptr);
  std::filesystem::remove_all(folder);
}

// An entry whose cached document has more of the process than the details.
class DocumentedEntry : public ProcessCacheEntry {
 public:
  StatusCode WriteKdsDocument(uint8_t, uint8_t, uint8_t) override {
    ResetCachedDocument();
    CachedDocument.SetAtPath("process.entity_id", true, "cached-id");
    CachedDocument.SetAtPath("process.name", true, "cached-name");
    CachedDocument.SetAtPath("process.start", true, "2020-05-05T05:05:05.5Z");
    CachedDocument.SetAtPath("process.parent.entity_id", true, "parent-id");
    CachedDocument.SetAtPath("process.parent.pid", true, uint64_t{1});
    MarkDocumentClean();
    return StatusCode::Success;
  }
};

ProcessDetails Full() {
  ProcessDetails details;
  details.pid = 42;
  details.ppid = 41;
  details.pgid = 40;
  details.executable = "/usr/bin/tool";
  details.name = "tool";
  details.commandLine = "tool -x";
  details.args = std::vector<std::string>{"tool", "-x"};
  details.hashes = DigestSet{"m", "s1", "s256"};
  details.userName = "root";
  details.start = ProcessDetails::StartTime{static_cast<int64_t>(kEpoch2021), 500000000};
  return details;
}

TEST_F(AlertDetailsTest, WriteProcessSections) {
  const struct Case {
    const char* name;
    bool parent;
    bool md5;
    bool sha1;
    int32_t architecture;  // 0: unset
    bool argsPresent;
    bool documented;
    const char* expected;
  } cases[] = {
      {"child", false, false, false, 2, false, false,
       R"({"Ext":{"architecture":"x86_64","user":"root"},"args":["tool","-x"],"args_count":2,)"
       R"("command_line":"tool -x","executable":"/usr/bin/tool","hash":{"sha256":"s256"},)"
       R"("name":"tool","parent":{"pid":41},"pgid":40,"pid":42,)"
       R"("start":"2021-01-01T00:00:00.5Z","uptime":100})"},
      {"parent with both switches", true, true, true, 3, false, false,
       R"({"Ext":{"architecture":"arm64","user":"root"},"args":["tool","-x"],"args_count":2,)"
       R"("command_line":"tool -x","executable":"/usr/bin/tool",)"
       R"("hash":{"md5":"m","sha1":"s1","sha256":"s256"},"name":"tool","pgid":40,"pid":42,)"
       R"("ppid":41,"start":"2021-01-01T00:00:00.5Z","uptime":100})"},
      {"args kept, unknown architecture", true, false, true, 9, true, false,
       R"({"Ext":{"architecture":"unknown","user":"root"},"args":["old"],)"
       R"("command_line":"tool -x","executable":"/usr/bin/tool",)"
       R"("hash":{"sha1":"s1","sha256":"s256"},"name":"tool","pgid":40,"pid":42,)"
       R"("ppid":41,"start":"2021-01-01T00:00:00.5Z","uptime":100})"},
      {"merged from the cached document", false, false, false, 1, false, true,
       R"({"Ext":{"architecture":"x86","user":"root"},"args":["tool","-x"],"args_count":2,)"
       R"("command_line":"tool -x","entity_id":"cached-id","executable":"/usr/bin/tool",)"
       R"("hash":{"sha256":"s256"},"name":"tool","parent":{"entity_id":"parent-id","pid":41},)"
       R"("pgid":40,"pid":42,"start":"2020-05-05T05:05:05.5Z","uptime":100})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryScanRuleState::Global().md5.store(c.md5);
    MemoryScanRuleState::Global().sha1.store(c.sha1);
    EventOptions::Global().SessionData.Set(c.documented);
    ProcessDetails details = Full();
    if (c.architecture != 0) details.architecture = c.architecture;
    if (c.documented) details.entry = std::make_shared<DocumentedEntry>();
    Value::Map section;
    if (c.argsPresent) section.AppendString("args", "old");
    ASSERT_EQ(AlertDetails::WriteProcess(section, details, c.parent), StatusCode::Success);
    EXPECT_EQ(section.ToJson(), c.expected);
  }
}

TEST_F(AlertDetailsTest, WriteProcessLeavesOutWhatIsNotKnown) {
  ProcessDetails details;
  details.pid = 7;
  Value::Map section;
  ASSERT_EQ(AlertDetails::WriteProcess(section, details, false), StatusCode::Success);
  EXPECT_EQ(section.ToJson(), R"({"Ext":{},"pid":7})");
}

std::shared_ptr<YaraMatch> Match(const std::string& name, const std::string& fingerprint,
                                 const std::string& ruleSet) {
  auto match = std::make_shared<YaraMatch>();
  match->ruleId = "id-" + name;
  match->ruleFingerprint = fingerprint;
  match->threatName = name;
  match->yaraVersion = "4.3";
  match->ruleSetIdentifier = ruleSet;
  auto piece = std::make_shared<YaraStringMatch>();
  piece->matchData = std::string("ab\0c", 4);
  match->matches = {piece};
  return match;
}

TEST_F(AlertDetailsTest, MalwareSignatureOfThreeMatches) {
  Value::Map alert;
  Value::Map ext;
  const StatusCode status = AlertDetails::SetMalwareSignature(
      alert, ext,
      {Match("B", "f1", "filescore-production"), Match("A", "f2", "x"), Match("B", "f3", "x")},
      nullptr);
  ASSERT_EQ(status, StatusCode::Success);
  EXPECT_EQ(alert.ToJson(), R"({"rule":{"id":"id-B","name":"B"}})");
  EXPECT_EQ(ext.ToJson(),
            R"({"malware_signature":{"all_names":"A-B",)"
            R"("identifier":"production-malware-signature-v1-linux",)"
            R"("primary":{"matches":["YWIAYw=="],"signature":{"hash":{"sha256":"f1"},"id":"id-B","name":"B"}},)"
            R"("secondary":[{"matches":["YWIAYw=="],"signature":{"hash":{"sha256":"f2"},"id":"id-A","name":"A"}},)"
            R"({"matches":["YWIAYw=="],"signature":{"hash":{"sha256":"f3"},"id":"id-B","name":"B"}}],)"
            R"("version":"4.3"}})");
}

TEST_F(AlertDetailsTest, MalwareSignatureWithoutMatches) {
  Value::Map alert;
  Value::Map ext;
  ASSERT_EQ(AlertDetails::SetMalwareSignature(alert, ext, {}, nullptr), StatusCode::Success);
  EXPECT_EQ(ext.ToJson(), R"({"malware_signature":{"all_names":"","secondary":[]}})");
  EXPECT_FALSE(alert.Contains("rule"));
}

TEST_F(AlertDetailsTest, ADiagnosticSampleIsAttachedOncePerDayAndFingerprint) {
  const Buffer sample(std::string_view("zz"));
  const Buffer huge(std::string(AlertDetails::kSampleLimit + 1, 'x'));
  const struct {
    const char* name;
    uint64_t advanceMs;
    const char* ruleSet;
    const char* fingerprint;
    const Buffer* sample;
    int32_t status;
    bool attached;
  } steps[] = {
      {"production never", 0, "memoryscan-production", "f", &sample, 0, false},
      {"first diagnostic", 0, "memoryscan-diagnostic", "f", &sample, 0, true},
      {"same day", 86399999, "filescore-diagnostic", "f", &sample, 0, false},
      {"other fingerprint", 0, "filescore-diagnostic", "g", &sample, 0, true},
      {"a day later", 2, "memoryscan-diagnostic", "f", &sample, 0, true},
      {"too big", 0, "memoryscan-diagnostic", "h", &huge, StatusCode::TooBig, false},
      {"too big still counts as sent", 0, "memoryscan-diagnostic", "h", &sample, 0, false},
      {"empty sample", 0, "memoryscan-diagnostic", "i", nullptr, 0, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.Advance(CLOCK_MONOTONIC, step.advanceMs * kMs);
    Value::Map alert;
    Value::Map target;
    EXPECT_EQ(AlertDetails::SetMalwareSignature(
                  alert, target, {Match("T", step.fingerprint, step.ruleSet)}, step.sample)
                  .value,
              step.status);
    std::string bytes;
    const bool attached =
        target.GetAtPath("malware_signature.bytes_compressed", bytes) == StatusCode::Success;
    EXPECT_EQ(attached, step.attached);
    if (attached) {
      EXPECT_EQ(bytes, "eno=");
    }
    EXPECT_TRUE(target.Contains("malware_signature"));
  }
}

TEST_F(AlertDetailsTest, AddProcessSectionKeepsAParentThatStartedLaterToItsPid) {
  auto parent = Entry(4000010, "p", "exec");
  parent->SetCreationTime(kTicks2021 + 10000000);
  parent->SetProcessName("parent");
  auto child = Entry(4000011, "c", "exec");
  child->SetParentPid(4000010);
  child->SetCreationTime(kTicks2021);
  ASSERT_EQ(cache_.Insert(parent), StatusCode::Success);
  ASSERT_EQ(cache_.Insert(child), StatusCode::Success);

  Value::Map section;
  ProcessDetails details;
  ASSERT_EQ(FileClassifier::AddProcessSection(section, details, 4000011, false, 1),
            StatusCode::Success);
  Value::Map parentSection;
  ASSERT_EQ(section.GetMap("parent", parentSection), StatusCode::Success);
  EXPECT_EQ(parentSection.ToJson(), R"({"pid":4000010})");

  parent->SetCreationTime(kTicks2021 - 10000000);
  Value::Map again;
  ProcessDetails second;
  FileClassifier::AddProcessSection(again, second, 4000011, false, 1);
  ASSERT_EQ(again.GetMap("parent", parentSection), StatusCode::Success);
  std::string name;
  EXPECT_EQ(parentSection.GetString("name", name), StatusCode::Success);
  EXPECT_EQ(name, "parent");
}

}  // namespace
