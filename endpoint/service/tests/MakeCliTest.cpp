// `make cli` enters the mount namespace of the process that build/run.pid names: only while that
// is the running `make run`. `make run` itself refuses to start without root, and its fake agent
// serves a policy naming the artifact server's real port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/ScratchDir.h"

namespace {

struct MakeCliOutcome {
  int status = -1;
  std::string output;
};

MakeCliOutcome RunMakeCli(const std::string& pidFile, const std::string& more = "ARGS=status") {
  const std::string command = "make -s --no-print-directory -C '" NORVANE_SOURCE_DIR
                              "' cli RUN_PID='" + pidFile + "' " + more + " 2>&1";
  MakeCliOutcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 512> chunk{};
  size_t read = 0;
  while ((read = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    outcome.output.append(chunk.data(), read);
  const int status = pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(MakeCliTest, APidFileOfNoRunningRunIsRefusedWithoutEnteringAnything) {
  if (system("command -v make >/dev/null 2>&1") != 0) GTEST_SKIP() << "make is not installed";
  ScratchDir scratch;
  // A live process that is not the run: the pid a later program may have taken.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  const struct {
    const char* name;
    std::string content;
    bool written;
  } cases[] = {
      {"no pid file", "", false},
      {"an empty pid file", "", true},
      {"the pid of another program", std::to_string(other) + "\n", true},
      {"a pid nobody has", "999999999\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch / "run.pid";
    unlink(path.c_str());
    if (c.written) std::ofstream(path) << c.content;
    const MakeCliOutcome outcome = RunMakeCli(path);
    EXPECT_NE(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("No make run is going"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("nsenter"), std::string::npos) << outcome.output;
  }
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

// A stand-in run: a program under the run's artifact-server path, in a mount namespace with its
// own /opt, and a tool that writes its archive into that namespace's cache as the service does.
// With chroot the run goes as it does inside a chroot: the build folder is seen at its path only
// from inside the run's root, its /proc/PID/exe names a path of the namespace's own root, and an
// empty folder hides the build at that path outside the chroot.
class MakeCliRunStandIn {
 public:
  explicit MakeCliRunStandIn(const ScratchDir& scratch, bool chroot = false)
      : build_(scratch / "build") {
    std::filesystem::create_directories(build_ + "/endpoint/agent");
    std::filesystem::create_directories(build_ + "/endpoint/service");
    std::filesystem::copy_file("/bin/sleep", build_ + "/endpoint/agent/artifact-server");
    const std::string tool = build_ + "/endpoint/service/norvane-endpoint";
    std::ofstream(tool) << "#!/bin/sh\n"
                           "[ \"$1\" = diagnostics ] || { echo status done; exit 0; }\n"
                           "umask 077\n"
                           "mkdir -p /opt/Norvane/Zivededi/cache\n"
                           "echo archive-bytes > " << kArchive << "\n"
                           "echo Created endpoint diagnostics output located at " << kArchive << "\n";
    chmod(tool.c_str(), 0755);
    pidFile_ = scratch / "run.pid";
    pid_ = fork();
    if (pid_ == 0) {
      const std::string run = "mount -t tmpfs -o mode=0755 make-cli-test /opt && exec '" + build_ +
                              "/endpoint/agent/artifact-server' 60";
      std::string script = "echo $$ > '" + pidFile_ + "' && " + run;
      if (chroot) {
        const std::string root = scratch / "root";
        script = "mkdir -p '" + root + "/usr' '" + root + "/opt' '" + root + build_ + "' && " +
                 "mount --bind /usr '" + root + "/usr' && ln -s usr/bin '" + root + "/bin' && " +
                 "ln -s usr/lib '" + root + "/lib' && ln -s usr/lib64 '" + root + "/lib64' && " +
                 "mount --bind '" + build_ + "' '" + root + build_ + "' && " +
                 "mount -t tmpfs make-cli-hidden '" + build_ + "' && echo $$ > '" + pidFile_ +
                 "' && exec chroot '" + root + "' /bin/sh -c \"" + run + "\"";
      }
      execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
            script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~MakeCliRunStandIn() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True once the pid file names the program under the artifact-server path.
  bool WaitUntilRunning() const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string expected = build_ + "/endpoint/agent/artifact-server";
    while (std::chrono::steady_clock::now() < end) {
      std::string pid;
      std::ifstream(pidFile_) >> pid;
      std::error_code error;
      if (!pid.empty() && std::filesystem::equivalent("/proc/" + pid + "/exe", expected, error)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const std::string& Build() const { return build_; }
  const std::string& PidFile() const { return pidFile_; }
  pid_t Pid() const { return pid_; }
  static constexpr const char* kArchive =
      "/opt/Norvane/Zivededi/cache/endpoint-diagnostics-Xb12cQ.zip";

 private:
  std::string build_;
  std::string pidFile_;
  pid_t pid_ = -1;
};

TEST(MakeCliTest, TheDiagnosticsArchiveIsCopiedOutOfTheRunsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  if (system("command -v make >/dev/null 2>&1") != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "make and unshare are needed";
  ScratchDir scratch;
  MakeCliRunStandIn run(scratch);
  ASSERT_TRUE(run.WaitUntilRunning());
  const std::string kept = scratch / "diagnostics";
  const std::string vars = "BUILD_DIR='" + run.Build() + "' RUN_DIAGNOSTICS='" + kept + "'";

  const MakeCliOutcome status = RunMakeCli(run.PidFile(), "ARGS=status " + vars);
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("status done"), std::string::npos) << status.output;
  EXPECT_FALSE(std::filesystem::exists(kept)) << "a command other than diagnostics copies nothing";

  const MakeCliOutcome diagnostics = RunMakeCli(run.PidFile(), "ARGS=diagnostics " + vars);
  ASSERT_EQ(diagnostics.status, 0) << diagnostics.output;
  const std::string copy = kept + "/endpoint-diagnostics-Xb12cQ.zip";
  EXPECT_NE(diagnostics.output.find("Outside the run the archive is " + copy), std::string::npos)
      << diagnostics.output;
  EXPECT_EQ(ReadWhole(copy), "archive-bytes\n");
  struct stat folder {}, file {};
  ASSERT_EQ(stat(kept.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(copy.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0077, 0u) << "the archive may hold credentials";
  // The archive itself never left the run's namespace.
  EXPECT_NE(access(MakeCliRunStandIn::kArchive, F_OK), 0);
}

TEST(MakeCliTest, ARunInsideAChrootIsFoundAndEnteredThere) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  if (system("command -v make >/dev/null 2>&1") != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
      access("/usr/lib64", F_OK) != 0)
    GTEST_SKIP() << "make, unshare and a merged /usr are needed";
  ScratchDir scratch;
  MakeCliRunStandIn run(scratch, true);
  ASSERT_TRUE(run.WaitUntilRunning());
  std::error_code error;
  ASSERT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(run.Pid()) + "/exe", error),
            run.Build() + "/endpoint/agent/artifact-server")
      << "the chroot does not show in the program's path";
  const std::string kept = scratch / "diagnostics";
  const std::string vars = "BUILD_DIR='" + run.Build() + "' RUN_DIAGNOSTICS='" + kept + "'";
  const MakeCliOutcome status = RunMakeCli(run.PidFile(), "ARGS=status " + vars);
  EXPECT_EQ(status.status, 0) << status.output;
  EXPECT_NE(status.output.find("status done"), std::string::npos) << status.output;
  const MakeCliOutcome diagnostics = RunMakeCli(run.PidFile(), "ARGS=diagnostics " + vars);
  ASSERT_EQ(diagnostics.status, 0) << diagnostics.output;
  EXPECT_EQ(ReadWhole(kept + "/endpoint-diagnostics-Xb12cQ.zip"), "archive-bytes\n");
}

TEST(MakeRunTest, WithoutRootNothingIsBuiltAndTheMessageSaysHowToRunIt) {
  if (system("command -v make >/dev/null 2>&1") != 0) GTEST_SKIP() << "make is not installed";
  ScratchDir scratch;
  ASSERT_EQ(chmod(scratch.Path().c_str(), 0777), 0);
  const std::string build = scratch / "build";
  // Only what the check needs is on the path: a rule that went on to set up or build fails at
  // once instead of building the tree as nobody.
  const std::string bin = scratch / "bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  for (const char* tool : {"make", "sh", "id"}) {
    const std::string found = "/usr/bin/" + std::string(tool);
    ASSERT_EQ(symlink(found.c_str(), (bin + "/" + tool).c_str()), 0) << tool;
  }
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    const std::string dir = "BUILD_DIR=" + build;
    setenv("PATH", bin.c_str(), 1);
    execlp("make", "make", "-s", "--no-print-directory", "-C", NORVANE_SOURCE_DIR, "run",
           dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipeFds[1]);
  std::string output;
  std::array<char, 512> chunk{};
  ssize_t got = 0;
  while ((got = read(pipeFds[0], chunk.data(), chunk.size())) > 0) output.append(chunk.data(), got);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 126) << "cannot drop to nobody";
  EXPECT_NE(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("make run needs root"), std::string::npos) << output;
  EXPECT_NE(output.find("Run it as root (sudo make run)"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(build)) << "configured or built before the check: " << output;
}

TEST(MakeRunTest, TheRunsUnitsNameTheArtifactServersPort) {
  if (system("command -v make >/dev/null 2>&1") != 0) GTEST_SKIP() << "make is not installed";
  ScratchDir scratch;
  const std::string copy = scratch / "units.json";
  const std::string command = "make -s --no-print-directory -C '" NORVANE_SOURCE_DIR
                              "' run-units RUN_ARTIFACT_PORT=8311 RUN_UNITS_COPY='" + copy + "' 2>&1";
  ASSERT_EQ(system(command.c_str()), 0);
  const std::string units = ReadWhole(NORVANE_SOURCE_DIR "/endpoint/service/main/fake-agent-units.json");
  const std::string ported = ReadWhole(copy);
  std::string expected = units;
  size_t named = 0;
  for (size_t at = expected.find("127.0.0.1:8220"); at != std::string::npos;
       at = expected.find("127.0.0.1:8220", at)) {
    expected.replace(at, 14, "127.0.0.1:8311");
    ++named;
  }
  EXPECT_EQ(named, 2u) << "the hubrik host and the global artifacts' base URL";
  EXPECT_EQ(ported, expected);
}

}  // namespace
