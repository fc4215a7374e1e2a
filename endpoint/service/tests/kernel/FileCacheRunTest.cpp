// cache.db as a second process sees it while the real service scores programs, after a kill and
// after a restart. The service runs beside the fake management agent and the artifact server in
// this test's private mount namespace, with file scoring on, a small model and signature set,
// and its state folder and a program volume on ramfs file systems of its own: the only file
// systems its fanotify marks, so no opener elsewhere on the machine ever waits for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostNamespace.h"
#include "support/DocumentLogFixture.h"
#include "support/LoopbackServer.h"
#include "support/ScratchDir.h"
#include "ServiceProcesses.h"

namespace {

constexpr const char* kState = "/opt/Norvane/Zivededi/state";
constexpr const char* kDatabase = "/opt/Norvane/Zivededi/state/cache.db";
constexpr const char* kVolume = "/opt/fc-programs";
constexpr const char* kArtifacts = "/opt/fc-artifacts";
constexpr const char* kUnits = "/opt/fc-units.json";
constexpr int kStartMs = 90000;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A program run, or a shell line, in a child process: the service drops its own file events.
int RunChild(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The programs' rows as a connection of another process sees them, opened and closed for the
// query as a reader beside the service would.
std::string ProgramRows() {
  sqlite3* connection = nullptr;
  std::string answer = "<no database>";
  if (sqlite3_open_v2(kDatabase, &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(connection, 1000);
    sqlite3_stmt* statement = nullptr;
    const std::string query =
        std::string("SELECT COUNT(*) FROM FILE WHERE PATH LIKE '") + kVolume + "/%'";
    if (sqlite3_prepare_v2(connection, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      answer = std::to_string(sqlite3_column_int64(statement, 0));
    } else {
      answer = sqlite3_errmsg(connection);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(connection);
  return answer;
}

// The configuration of the local run with malware detection on, debug logs and fanotify kept to
// ramfs; the artifacts of the local run with a signature set.
void WriteRunFiles(uint16_t port) {
  std::string units = ReadWhole(NORVANE_RUN_UNITS);
  const std::string behaviour = R"("behavior_protection": {"mode": "detect"},)";
  const size_t at = units.find(behaviour);
  ASSERT_NE(at, std::string::npos) << "the run's units changed";
  units.insert(at + behaviour.size(), R"("malware": {"mode": "detect"},)");
  const std::string logging = R"("logging": {"stdout": "info", "file": "info"})";
  const size_t logAt = units.find(logging);
  ASSERT_NE(logAt, std::string::npos) << "the run's units changed";
  units.replace(logAt, logging.size(),
                R"("logging": {"stdout": "debug", "file": "info"},)"
                R"("fanotify": {"ignore_unknown_filesystems": true, "monitored_filesystems": "ramfs",)"
                R"( "ignored_filesystems": "ext4,xfs,btrfs,overlay,tmpfs,devtmpfs,devpts"})");
  const std::string fixed = "127.0.0.1:8220";
  for (size_t p = units.find(fixed); p != std::string::npos; p = units.find(fixed, p)) {
    units.replace(p, fixed.size(), "127.0.0.1:" + std::to_string(port));
  }
  std::ofstream(kUnits, std::ios::binary | std::ios::trunc) << units;
  std::filesystem::create_directories(kArtifacts);
  for (const auto& entry : std::filesystem::directory_iterator(NORVANE_RUN_ARTIFACTS)) {
    std::filesystem::copy_file(entry.path(), std::string(kArtifacts) + "/" +
                                                 entry.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::ofstream(std::string(kArtifacts) + "/production-malware-signature-v1-linux.json")
      << R"({"version":"1","yara_rules":[{"yara_rule_data":)"
         R"("rule norvane_test_marker { strings: $a = \"NORVANE-TEST-MARKER\" condition: $a }"}]})";
}

// The artifact server, fake-agent as its child and the service below that, one log file for all.
class ScoringRun {
 public:
  ScoringRun(const std::string& log, uint16_t port) : log_(log) {
    const std::string group = GroupName();
    pid_ = fork();
    if (pid_ != 0) return;
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    setenv("NORVANE_ENDPOINT_CGROUP", group.c_str(), 1);
    setenv("NORVANE_ENDPOINT_NO_ISOLATION", "1", 1);
    const std::string portText = std::to_string(port);
    const char* argv[] = {"artifact-server", "--port", portText.c_str(), "--artifacts", kArtifacts,
                          "--key-out", "/opt/norvane-run/manifest-key.pem", "--sign-key",
                          "/opt/fc-artifact-key.pem", "--", NORVANE_FAKE_AGENT_BINARY,
                          "--bootstrap", "/opt/Norvane/Agent/.nvaci.sock", "--sign-key",
                          "/opt/fc-agent-key.pem", kUnits, NORVANE_ENDPOINT_BINARY, "run", "--log",
                          "stdout", nullptr};
    execv(NORVANE_ARTIFACT_SERVER_BINARY, const_cast<char* const*>(argv));
    _exit(127);
  }
  ~ScoringRun() {
    if (ended_) return;
    for (const pid_t pid : {ServicePid(), ChildOf(pid_), pid_}) {
      if (pid > 0) kill(pid, SIGKILL);
    }
    Wait(10000);
  }
  ScoringRun(const ScoringRun&) = delete;
  ScoringRun& operator=(const ScoringRun&) = delete;

  // Named after the test's process, which removes it.
  static std::string GroupName() { return "norvane-fc-" + std::to_string(getpid()); }

  std::string Log() const { return ReadWhole(log_); }
  bool WaitForLog(const std::string& text, int timeoutMs, size_t times = 1) {
    return WaitUntil([&] { return Occurrences(Log(), text) >= times; }, timeoutMs);
  }
  pid_t ServicePid() const { return ChildOf(ChildOf(pid_)); }
  bool Signal(int signal) {
    const pid_t service = ServicePid();
    return service > 0 && kill(service, signal) == 0;
  }
  // The server ends with the agent, which ends with the service.
  bool Wait(int timeoutMs) {
    int status = 0;
    ended_ = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    return ended_;
  }
  // Files of the database that the service holds open but that are gone from the folder.
  std::vector<std::string> RemovedDatabaseFiles() const {
    std::vector<std::string> removed;
    const std::string fds = "/proc/" + std::to_string(ServicePid()) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (target.rfind(kDatabase, 0) == 0 && target.find("(deleted)") != std::string::npos) {
        removed.push_back(target);
      }
    }
    return removed;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

class FileCacheRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as root";
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) GTEST_SKIP() << "the capture needs kernel BTF";
    ASSERT_TRUE(host_.Ok()) << strerror(errno);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    entered_ = true;
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // Every ramfs here is marked: one that is not this test's would make others wait.
    if (ReadWhole("/proc/self/mounts").find(" ramfs ") != std::string::npos) {
      GTEST_SKIP() << "a ramfs of another user is mounted";
    }
    ASSERT_EQ(mount("norvane-fc", "/opt", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    std::filesystem::create_directories(kState);
    std::filesystem::create_directories(kVolume);
    std::filesystem::create_directories("/opt/Norvane/Zivededi/output");
    ASSERT_EQ(mount("norvane-fc-state", kState, "ramfs", 0, "mode=0700"), 0) << strerror(errno);
    ASSERT_EQ(mount("norvane-fc-programs", kVolume, "ramfs", 0, "mode=0755"), 0) << strerror(errno);
    port_ = ClosedPort();
    WriteRunFiles(port_);
  }
  void TearDown() override {
    if (!entered_) return;
    if (!host_.Return()) ADD_FAILURE() << "cannot leave the private namespace";
    RemoveCpuGroup(ScoringRun::GroupName());
  }

  std::unique_ptr<ScoringRun> Start(const std::string& log) {
    auto run = std::make_unique<ScoringRun>(log, port_);
    EXPECT_TRUE(run->WaitForLog("Successfully applied policy", kStartMs)) << run->Log();
    EXPECT_TRUE(run->WaitForLog(std::string("Successfully fanotify_mark'd mount ") + kVolume, 10000))
        << run->Log();
    return run;
  }

  // A copy of a small program, written by another process and closed: scored at once.
  static std::string WriteProgram(const std::string& name) {
    const std::string path = std::string(kVolume) + "/" + name;
    EXPECT_EQ(RunChild({"/bin/cp", "/bin/true", path}), 0);
    return path;
  }

  HostNamespace host_;
  bool entered_ = false;
  uint16_t port_ = 0;
};

TEST_F(FileCacheRun, WritesReachOtherConnectionsWhileTheServiceRunsAndAfterAKill) {
  auto run = Start("/opt/fc-kill.log");
  if (HasFailure()) return;
  constexpr int kPrograms = 4;
  for (int i = 1; i <= kPrograms; ++i) {
    SCOPED_TRACE("program " + std::to_string(i));
    const std::string path = WriteProgram("program-" + std::to_string(i));
    EXPECT_EQ(RunChild({path}), 0);
    ASSERT_TRUE(run->WaitForLog("Caching result for " + path, 20000)) << run->Log();
    // Each query opens and closes the database beside the service.
    EXPECT_TRUE(WaitUntil([&] { return ProgramRows() == std::to_string(i); }, 10000))
        << ProgramRows();
    EXPECT_EQ(run->RemovedDatabaseFiles(), std::vector<std::string>{});
  }
  ASSERT_TRUE(run->Signal(SIGKILL));
  ASSERT_TRUE(run->Wait(20000));
  EXPECT_EQ(ProgramRows(), std::to_string(kPrograms));
}

TEST_F(FileCacheRun, AVerdictOfTheScanAtCloseAfterWriteIsUsedAfterARestart) {
  std::string fresh, changed;
  {
    auto run = Start("/opt/fc-first.log");
    if (HasFailure()) return;
    // Early in a second, so that the scan after the close falls in the second of the write.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now.tv_nsec));
    fresh = WriteProgram("fresh");
    changed = WriteProgram("changed");
    ASSERT_TRUE(run->WaitForLog("Caching result for " + fresh, 20000)) << run->Log();
    ASSERT_TRUE(run->WaitForLog("Caching result for " + changed, 20000)) << run->Log();
    ASSERT_TRUE(run->Signal(SIGTERM));
    ASSERT_TRUE(run->Wait(95000));
  }
  // Behind the stopped service: other bytes of the same size, the times put back.
  struct stat before {};
  ASSERT_EQ(stat(changed.c_str(), &before), 0);
  {
    std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(before.st_size - 1);
    file.put('\x5a');
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);

  auto run = Start("/opt/fc-second.log");
  if (HasFailure()) return;
  EXPECT_EQ(RunChild({fresh}), 0);
  EXPECT_EQ(RunChild({changed}), 0);
  EXPECT_TRUE(run->WaitForLog("Classified (cached) [" + fresh + "]", 20000)) << run->Log();
  EXPECT_TRUE(run->WaitForLog("Classified (calculated) [" + changed + "]", 20000)) << run->Log();
  EXPECT_EQ(Occurrences(run->Log(), "Classified (calculated) [" + fresh + "]"), 0u);
  EXPECT_EQ(Occurrences(run->Log(), "Classified (cached) [" + changed + "]"), 0u);
}

}  // namespace
