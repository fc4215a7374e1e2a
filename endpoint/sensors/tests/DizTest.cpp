// The "diz" configuration: when it restarts the fanotify capture, what it stores for the event
// builders, and the terminal-output settings.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "Diz.h"
#include "EventSources.h"
#include "PolicyDiz.h"
#include "PolicyResponse.h"
#include "TtyIO.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"
#include "support/SinkCapture.h"

namespace {

std::string Json(const Value::Map& map) {
  std::string out;
  map.AppendJson(out);
  return out;
}

// The event sources as a previous configuration left them: lists stored, capture disabled by
// the watchdog, which only a restart clears.
void StoredState() {
  EventSources& s = EventSources::Instance();
  s.filesystemLists.ignoreUnknownFilesystems = false;
  s.filesystemLists.monitored = {"ext4"};
  s.filesystemLists.ignored = {"nfs"};
  s.seccompRestricted = false;
  s.onWriteScan = true;
  s.fanotifyDisabled = true;
}

PolicyDiz Unchanged() {
  PolicyDiz record;
  record.ignoreUnknownFilesystems = false;
  record.monitoredFilesystems = {"ext4"};
  record.ignoredFilesystems = {"nfs"};
  record.seccompRestricted = false;
  record.onWriteScan = true;
  record.malwareEnabled = true;
  return record;
}

TEST(DizConfigure, TheCaptureRestartsOnlyForAChangedFanotifySettingWithMalwareOn) {
  const struct {
    const char* name;
    void (*change)(PolicyDiz&);
    bool restarts;
  } cases[] = {
      {"nothing changed", [](PolicyDiz&) {}, false},
      {"monitored while unknown types are not ignored",
       [](PolicyDiz& r) { r.monitoredFilesystems = {"xfs"}; }, false},
      {"monitored while unknown types are ignored",
       [](PolicyDiz& r) {
         r.ignoreUnknownFilesystems = true;
         r.monitoredFilesystems = {"xfs"};
       },
       true},
      {"ignored", [](PolicyDiz& r) { r.ignoredFilesystems = {"nfs", "cifs"}; }, true},
      {"restriction", [](PolicyDiz& r) { r.seccompRestricted = true; }, true},
      {"on-write scan", [](PolicyDiz& r) { r.onWriteScan = false; }, true},
      {"ignored with malware off",
       [](PolicyDiz& r) {
         r.ignoredFilesystems = {"cifs"};
         r.malwareEnabled = false;
       },
       false},
      {"restriction with malware off",
       [](PolicyDiz& r) {
         r.seccompRestricted = true;
         r.malwareEnabled = false;
       },
       false},
  };
  EventSources& s = EventSources::Instance();
  for (const auto& c : cases) {
    StoredState();
    PolicyDiz record = Unchanged();
    c.change(record);
    Value::Map response;
    EXPECT_EQ(Diz::Configure(&record, response), StatusCode::Success);
    EXPECT_EQ(!s.fanotifyDisabled.load(), c.restarts) << c.name;
    EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureMalware), "") << c.name;
    // The restriction is stored in every case, the rest only by a restart.
    EXPECT_EQ(s.seccompRestricted, record.seccompRestricted) << c.name;
    const PolicyDiz expected = c.restarts ? record : Unchanged();
    EXPECT_EQ(s.filesystemLists.ignoreUnknownFilesystems, expected.ignoreUnknownFilesystems) << c.name;
    EXPECT_EQ(s.filesystemLists.monitored, expected.monitoredFilesystems) << c.name;
    EXPECT_EQ(s.filesystemLists.ignored, expected.ignoredFilesystems) << c.name;
    EXPECT_EQ(s.onWriteScan, expected.onWriteScan) << c.name;
  }
}

TEST(DizConfigure, AMissingRecordIsReportedAndChangesNothing) {
  StoredState();
  LogCapture log;
  Value::Map response;
  EXPECT_EQ(Diz::Configure(nullptr, response), StatusCode::Success);
  EXPECT_EQ(PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureMalware), "failure");
  EXPECT_NE(Json(response).find("Failed to configure Diz"), std::string::npos);
  EXPECT_EQ(log.Count("Diz configuration is invalid"), 1u);
  EXPECT_TRUE(EventSources::Instance().fanotifyDisabled.load());
}

TEST(DizConfigure, HashesAndEnvironmentNamesAreStoredForTheEventBuilders) {
  StoredState();
  PolicyDiz record = Unchanged();
  record.md5 = true;
  record.sha1 = true;
  record.sha256 = false;
  record.captureEnvVars = {"PATH", "LANG"};
  Value::Map response;
  Diz::Configure(&record, response);
  EventSources& s = EventSources::Instance();
  EXPECT_TRUE(s.hashMd5);
  EXPECT_TRUE(s.hashSha1);
  EXPECT_FALSE(s.hashSha256);
  EXPECT_EQ(s.CaptureEnvVarNames, (std::vector<std::string>{"PATH", "LANG"}));
}

class DizTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    EventSources& s = EventSources::Instance();
    s.TtyIOBuffers.clear();
    s.TtyDeviceOwners.clear();
    s.ttyIoEnabled = true;
    s.ttyIoMaxKbPerEvent = 512;
    s.ttyIoMaxKbPerProcess = 512;
    s.ttyIoMaxIntervalSeconds = 30;
    StoredState();
  }
  void TearDown() override {
    EventSources::Instance().ttyIoEnabled = false;
    EventSources::Instance().TtyIOBuffers.clear();
  }
  // Configures with one buffered chunk; whether it was sent.
  static bool Flushed(const PolicyDiz& record) {
    SinkCapture sink;
    const std::string text = "buffered";
    AppendTtyIO(500, 1000, 136, 3, text.data(), text.size(), 0, 24, 80);
    Value::Map response;
    Diz::Configure(&record, response);
    const bool sent = !SinkCapture::Events().empty();
    EventSources::Instance().TtyIOBuffers.clear();
    return sent;
  }
};

TEST_F(DizTerminal, LoweredLimitsAndSwitchingOffFlushAtOnce) {
  const struct {
    const char* name;
    void (*change)(PolicyDiz&);
    bool flushes;
    bool enabled;
  } cases[] = {
      {"unchanged", [](PolicyDiz&) {}, false, true},
      {"per-event limit lowered", [](PolicyDiz& r) { r.ttyMaxKbPerEvent = 256; }, true, true},
      {"per-event limit raised", [](PolicyDiz& r) { r.ttyMaxKbPerEvent = 1024; }, false, true},
      {"per-process limit lowered", [](PolicyDiz& r) { r.ttyMaxKbPerProcess = 1; }, true, true},
      {"interval lowered", [](PolicyDiz& r) { r.ttyMaxIntervalSeconds = 10; }, true, true},
      {"interval raised", [](PolicyDiz& r) { r.ttyMaxIntervalSeconds = 60; }, false, true},
      {"terminal output off", [](PolicyDiz& r) { r.ttyIo = false; }, true, false},
      {"session data off", [](PolicyDiz& r) { r.sessionData = false; }, true, false},
  };
  for (const auto& c : cases) {
    SetUp();
    PolicyDiz record = Unchanged();
    record.sessionData = true;
    record.ttyIo = true;
    c.change(record);
    EXPECT_EQ(Flushed(record), c.flushes) << c.name;
    EXPECT_EQ(EventSources::Instance().ttyIoEnabled.load(), c.enabled) << c.name;
  }
  EXPECT_EQ(EventSources::Instance().ttyIoMaxIntervalSeconds.load(), 30u);
}

TEST_F(DizTerminal, AnIntervalOfFourSecondsIsRefusedAndFiveAccepted) {
  for (const auto& [interval, stored, warned] :
       {std::tuple{4u, 30u, true}, std::tuple{5u, 5u, false}}) {
    SetUp();
    PolicyDiz record = Unchanged();
    record.sessionData = true;
    record.ttyIo = true;
    record.ttyMaxIntervalSeconds = interval;
    LogCapture log;
    Value::Map response;
    Diz::Configure(&record, response);
    EXPECT_EQ(EventSources::Instance().ttyIoMaxIntervalSeconds.load(), stored) << interval;
    EXPECT_EQ(log.Count("Not setting IO interval lower than cron interval.") == 1, warned) << interval;
  }
}

TEST(DizInit, TheNamespaceInodeComesFromTheLinkText) {
  const struct {
    std::string text;
    StatusCode status;
    uint64_t inode;
  } cases[] = {
      {"pid:[4026531836]", StatusCode::Success, 4026531836u},
      {"pid:[7]", StatusCode::Success, 7},
      {"pid:[]", StatusCode::InvalidFormat, 0},
      {"pid", StatusCode::InvalidFormat, 0},
      {"pid:[0]", StatusCode::UnexpectedFailure, 0},
      {"pid:[12x]", StatusCode::UnexpectedFailure, 0},
  };
  for (const auto& c : cases) {
    uint64_t inode = 0;
    EXPECT_EQ(Diz::ParseNamespaceInode("pid", c.text, inode), c.status) << c.text;
    EXPECT_EQ(inode, c.inode) << c.text;
  }
}

TEST(DizInit, ARefusedOomAdjustmentIsLoggedAndTheStartGoesOn) {
  ScratchDir dir;
  Diz::SetOomScoreAdjPath(dir / "missing/oom_score_adj");
  LogCapture log;
  ASSERT_EQ(Diz::Init(), StatusCode::Success);
  EventSources& s = EventSources::Instance();
  EXPECT_EQ(log.Count("Failed to open " + (dir / "missing/oom_score_adj")), 1u);
  EXPECT_TRUE(s.mountMonitor.IsRunning());
  struct stat ns {};
  ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
  EXPECT_EQ(s.pidNamespaceInode, static_cast<uint64_t>(ns.st_ino));
  std::string bootId = ReadWhole("/proc/sys/kernel/random/boot_id");
  while (!bootId.empty() && bootId.back() == '\n') bootId.pop_back();
  EXPECT_EQ(s.bootId, bootId);
  // A second start finds the monitor running and changes nothing.
  EXPECT_EQ(Diz::Init(), StatusCode::Success);
  Diz::Shutdown();
  EXPECT_FALSE(s.mountMonitor.IsRunning());
  EXPECT_EQ(s.mountMonitor.EpollDescriptor(), -1);
  Diz::SetOomScoreAdjPath("");
}

// Hosts and containers that withhold CAP_SYS_RESOURCE even from root refuse the lower score: a
// condition of the host, said as a warning; other write failures stay errors. Each case runs in
// a child of its own, which drops the capability where the case asks for it.
TEST(DizInit, AnOomScoreTheHostRefusesIsAWarning) {
  const struct {
    const char* name;
    const char* path;
    bool withoutCapability;
    int32_t level;
    const char* text;
  } cases[] = {
      {"refused without CAP_SYS_RESOURCE", "", true, LogWarning,
       "/oom_score_adj : Permission denied (lowering the score needs CAP_SYS_RESOURCE"},
      {"a full device", "/dev/full", false, LogError,
       "Failed to write to /dev/full : No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.withoutCapability) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(2);
        data[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
        if (syscall(SYS_capset, &header, data) != 0) _exit(2);
      }
      Diz::SetOomScoreAdjPath(c.path);
      LogCapture log({c.level});
      const bool started = Diz::Init() == StatusCode::Success;
      Diz::Shutdown();
      _exit(started && log.Count(c.text) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no such line at that level, 2: no capability change";
  }
}

}  // namespace
