#include "Exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A command line as an argument vector.
class Argv {
 public:
  Argv(std::initializer_list<std::string> words) : words_(words) {
    for (auto& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  char* const* Get() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Running and not a zombie.
bool IsAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool WaitUntilDead(pid_t pid, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    if (!IsAlive(pid)) return true;
    usleep(20000);
  }
  return false;
}

// A request to run as the agent's own user.
ExecRequest Request(Argv& argv, uint64_t timeout) {
  ExecRequest request;
  request.argv = argv.Get();
  request.timeoutSeconds = timeout;
  request.uid = geteuid();
  request.gid = getegid();
  return request;
}

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/exec-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& file : files_) unlink(file.c_str());
    rmdir(dir_.c_str());
  }
  std::string MakeFile(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    files_.push_back(path);
    return path;
  }
  ExecResult Run(std::initializer_list<std::string> words, uint64_t timeout = 30,
                 bool keepLast = false, const std::string& directory = "",
                 uint64_t outputLimit = kExecOutputLimit) {
    Argv argv(words);
    ExecRequest request = Request(argv, timeout);
    request.keepLast = keepLast;
    request.workingDirectory = directory;
    request.outputLimit = outputLimit;
    ExecResult result;
    EXPECT_EQ(Exec::Execute(request, result, nullptr), 0);
    return result;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ExecTest, OnlyReadableExecutableElfOrScriptRuns) {
  struct Case {
    std::string path;
    bool executable;
  } cases[] = {
      {"/bin/sh", true},
      {MakeFile("script", "#!/bin/sh\necho hi\n", 0755), true},
      {MakeFile("text", "echo hi\n", 0755), false},
      {MakeFile("short", "#", 0755), false},
      {MakeFile("noexec", "#!/bin/sh\n", 0644), false},
      {dir_, false},
      {dir_ + "/missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Exec::IsExecutableFile(c.path.c_str()), c.executable);
    if (c.executable) continue;
    Argv argv({c.path});
    int out = -1, err = -1;
    pid_t pid = 0;
    EXPECT_EQ(Exec::Spawn(argv.Get(), out, err, pid, geteuid(), getegid(), ""),
              StatusCode::InvalidParameter);
    EXPECT_EQ(pid, 0);
  }
  EXPECT_FALSE(Exec::IsExecutableFile(nullptr));
  const ExecResult result = Run({cases[1].path});
  EXPECT_EQ(result.stdoutText, "hi\n");
}

TEST_F(ExecTest, ExitCodesAndBothStreams) {
  struct Case {
    std::string script;
    int32_t exitCode;
    std::string out;
    std::string err;
  } cases[] = {
      {"echo out; echo err >&2", 0, "out\n", "err\n"},
      {"exit 3", 3, "", ""},
      {"kill -9 $$", 1, "", ""},
      {"printf 'a\\0b'", 0, std::string("a\0b", 3), ""},
      {"cat", 0, "", ""},  // Standard input is /dev/null.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const ExecResult result = Run({"/bin/sh", "-c", c.script});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.stdoutText, c.out);
    EXPECT_EQ(result.stderrText, c.err);
    EXPECT_FALSE(result.killed);
    EXPECT_FALSE(result.stdoutTruncated);
  }
}

TEST_F(ExecTest, RunCaptureFailsOnExitCodeWithoutLoggingOutput) {
  LogCapture log({LogWarning, LogInfo, LogDebug});
  Argv failing({"/bin/sh", "-c", "echo token=s3cret; exit 3"});
  std::string out, err;
  EXPECT_EQ(Exec::RunCapture(failing.Get(), out, err), StatusCode::ExternalFailure);
  EXPECT_EQ(out, "token=s3cret\n");
  EXPECT_EQ(log.Count("Failed to run /bin/sh [retcode 3] [killed false]"), 1u);
  EXPECT_EQ(log.Count("s3cret"), 0u);

  Argv fine({"/bin/true"});
  EXPECT_EQ(Exec::Run(fine.Get()), 0);
  EXPECT_EQ(log.Count("Successfully ran /bin/true"), 1u);
}

TEST_F(ExecTest, TimeOutKillsTheWholeGroup) {
  Argv argv({"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"});
  const ExecRequest request = Request(argv, 1);
  ExecResult result;
  const auto start = Clock::now();
  ASSERT_EQ(Exec::Execute(request, result, nullptr), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(result.killed);
  EXPECT_EQ(result.exitCode, 1);
  const pid_t background = static_cast<pid_t>(std::stol(result.stdoutText));
  EXPECT_TRUE(WaitUntilDead(background, 5));
}

TEST_F(ExecTest, EndedStreamsDoNotSpinWhileTheCommandRuns) {
  // Both outputs closed at once; the command goes on for a second.
  const auto cpuBefore = clock();
  const ExecResult result = Run({"/bin/sh", "-c", "exec >&- 2>&-; sleep 1; exit 4"});
  const double cpuSeconds = static_cast<double>(clock() - cpuBefore) / CLOCKS_PER_SEC;
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_LT(cpuSeconds, 0.3);
}

TEST_F(ExecTest, OutputIsCappedKeepingFirstOrLastPart) {
  // A limit of 1 MiB stands for the 50 MiB one: the output still spans many pipe reads.
  constexpr uint64_t kCap = uint64_t{1} << 20;
  std::string all;
  for (int i = 1; i <= 200000; ++i) {
    all += std::to_string(i);
    all.push_back('\n');
  }
  ASSERT_GT(all.size(), kCap);
  for (const bool keepLast : {false, true}) {
    SCOPED_TRACE(keepLast);
    const ExecResult result = Run({"/usr/bin/seq", "1", "200000"}, 120, keepLast, "", kCap);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.stdoutTruncated);
    EXPECT_FALSE(result.stderrTruncated);
    ASSERT_EQ(result.stdoutText.size(), kCap);
    const std::string expected = keepLast ? all.substr(all.size() - kCap) : all.substr(0, kCap);
    EXPECT_TRUE(result.stdoutText == expected);
  }
}

TEST(OutputCollectorTest, RingKeepsMostRecentBytesInOrder) {
  struct Case {
    bool keepLast;
    std::vector<std::string> chunks;
    std::string text;
    bool overflowed;
  } cases[] = {
      {false, {"0123", "456"}, "0123456", false},
      {false, {"0123456789", "abc"}, "0123456789", true},
      {false, {"0123456789abc"}, "0123456789", true},
      {true, {"0123456789", "abc"}, "3456789abc", true},
      {true, {"0123456789abc"}, "3456789abc", true},
      {true, {"01234567", "ab", "cdefghijklmnopqrstuvwxyz"}, "qrstuvwxyz", true},
      {true, {"012345678", "a", "b", "c"}, "2345678abc", true},
      {true, {"0123456789"}, "0123456789", false},
  };
  for (const auto& c : cases) {
    OutputCollector collector(c.keepLast, 10);
    std::string all;
    for (const auto& chunk : c.chunks) {
      collector.Append(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
      all += chunk;
    }
    SCOPED_TRACE(all);
    EXPECT_EQ(collector.Text(), c.text);
    EXPECT_EQ(collector.Overflowed(), c.overflowed);
  }
}

TEST_F(ExecTest, WorkingDirectoryAndChildFailures) {
  EXPECT_EQ(Run({"/bin/pwd"}, 30, false, dir_).stdoutText, dir_ + "\n");

  LogCapture log({LogError});
  ExecResult result = Run({"/bin/pwd"}, 30, false, dir_ + "/missing");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(log.Count("Unable to change current directory to " + dir_ + "/missing"), 1u);

  const std::string broken = MakeFile("broken", "#!/nonexistent/interpreter\n", 0755);
  result = Run({broken});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.stderrText, "execvp: No such file or directory\n");
}

TEST_F(ExecTest, AbortLeavesTheCommandRunning) {
  // Far longer than a loaded machine takes to start it, so a wait for its end cannot pass.
  Argv argv({"/bin/sleep", "20"});
  const ExecRequest request = Request(argv, 30);
  ExecResult result;
  const std::atomic<bool> abort{true};
  const auto start = Clock::now();
  EXPECT_EQ(Exec::Execute(request, result, &abort), StatusCode::ShuttingDown);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(result.killed);
}

TEST(ExecWaitTest, NeverSignalsTheAgentsOwnGroup) {
  bool running = false;
  int32_t code = 0;
  EXPECT_EQ(Exec::WaitChild(0, true, running, code), StatusCode::InvalidParameter);
  EXPECT_EQ(Exec::WaitChild(-5, false, running, code), StatusCode::InvalidParameter);
  EXPECT_EQ(Exec::StartChildMonitor(0), StatusCode::InvalidParameter);
  Argv none({});
  int out = -1, err = -1;
  pid_t pid = 0;
  EXPECT_EQ(Exec::Spawn(none.Get(), out, err, pid, 0, 0, ""), StatusCode::InvalidParameter);
  ExecRequest request;
  ExecResult result;
  EXPECT_EQ(Exec::Execute(request, result, nullptr), StatusCode::InvalidParameter);

  // A running child is polled without blocking, then reaped after its kill.
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  setpgid(child, child);
  EXPECT_EQ(Exec::WaitChild(child, false, running, code), 0);
  EXPECT_TRUE(running);
  EXPECT_EQ(Exec::WaitChild(child, true, running, code), 0);
  EXPECT_FALSE(running);
  EXPECT_EQ(code, 1);
}

TEST(ExecCommandLineTest, SplitsWithoutExpanding) {
  ArgVector argv;
  ASSERT_EQ(Exec::ExpandCommandLine("$HOME/x", "-a 'b c' ~ *", argv), 0);
  ASSERT_EQ(argv.Size(), 5u);
  const std::vector<std::string> expected = {"$HOME/x", "-a", "b c", "~", "*"};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(argv.Get()[i], expected[i]);
  EXPECT_EQ(argv.Get()[5], nullptr);

  LogCapture log({LogError});
  ArgVector refused;
  EXPECT_EQ(Exec::ExpandCommandLine("/bin/echo", "--pass=hunter2 $(id)", refused),
            StatusCode::InvalidParameter);
  EXPECT_EQ(log.Count("wordexp failed to expand"), 1u);
  EXPECT_EQ(log.Count("hunter2"), 0u);
  ArgVector empty;
  EXPECT_EQ(Exec::ExpandCommandLine("", "x", empty), StatusCode::InvalidParameter);
  EXPECT_EQ(empty.Append(""), StatusCode::InvalidParameter);
  EXPECT_EQ(empty.Size(), 0u);
}

// Pids other than this process that hold a descriptor on the file `path`.
std::vector<pid_t> HoldersOf(const std::string& path) {
  std::vector<pid_t> holders;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return holders;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string fdDir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;
    while (dirent* fd = readdir(fds)) {
      char target[4096];
      const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
        holders.push_back(pid);
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return holders;
}

// A descriptor the agent holds without close-on-exec reaches neither the command nor the
// monitor that watches it.
TEST_F(ExecTest, InheritedDescriptorsStayInTheAgent) {
  const std::string path = MakeFile("held", "x", 0600);
  const int held = open(path.c_str(), O_RDONLY);
  ASSERT_GE(held, 3);
  const char* words[] = {"/bin/sh", "-c", "echo ready; exec sleep 30", nullptr};
  int out = -1, err = -1;
  pid_t command = 0;
  ASSERT_EQ(Exec::Spawn(const_cast<char* const*>(words), out, err, command, geteuid(),
                        getegid(), ""),
            0);
  char c = 0;
  ASSERT_EQ(read(out, &c, 1), 1);
  // The monitor runs by the time Spawn returns; give a late starter a moment anyway.
  usleep(100000);
  EXPECT_TRUE(IsAlive(command));
  EXPECT_TRUE(HoldersOf(path).empty());
  // The scan sees a holder when there is one.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    pause();
    _exit(0);
  }
  EXPECT_EQ(HoldersOf(path), std::vector<pid_t>{holder});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  bool running = false;
  int32_t code = 0;
  EXPECT_EQ(Exec::WaitChild(command, true, running, code), 0);
  close(out);
  close(err);
  close(held);
}

// The monitor outlives an agent that dies and kills the command's whole group.
TEST(ExecMonitorTest, AgentDeathKillsTheCommandGroup) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    close(report[0]);
    const char* words[] = {"/bin/sh", "-c", "sleep 60 & echo $!; sleep 60", nullptr};
    int out = -1, err = -1;
    pid_t command = 0;
    if (Exec::Spawn(const_cast<char* const*>(words), out, err, command, geteuid(), getegid(),
                    "") != 0)
      _exit(2);
    char line[64] = {};
    size_t got = 0;
    while (got < sizeof line - 1 && read(out, line + got, 1) == 1 && line[got] != '\n') ++got;
    const std::string message = std::to_string(command) + " " + line + "\n";
    if (write(report[1], message.data(), message.size()) < 0) _exit(3);
    pause();
    _exit(0);
  }
  close(report[1]);
  char buffer[128] = {};
  size_t got = 0;
  while (got < sizeof buffer - 1) {
    const ssize_t n = read(report[0], buffer + got, sizeof buffer - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (buffer[got - 1] == '\n') break;
  }
  close(report[0]);
  int command = 0, background = 0;
  ASSERT_EQ(sscanf(buffer, "%d %d", &command, &background), 2) << buffer;
  EXPECT_TRUE(IsAlive(command));
  EXPECT_TRUE(IsAlive(background));

  kill(agent, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  // Orphans come to this process; reap them as they die.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && (IsAlive(command) || IsAlive(background))) {
    if (waitpid(-1, &status, WNOHANG) <= 0) usleep(20000);
  }
  EXPECT_FALSE(IsAlive(command)) << "command survived the agent";
  EXPECT_FALSE(IsAlive(background)) << "the command's child survived the agent";
  kill(-command, SIGKILL);
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A debugger attached to the agent stops all its threads, the one timing the command too: the
// monitor keeps the deadline and continues the agent.
TEST(ExecMonitorTest, TheDeadlineHoldsWhileTheAgentIsStopped) {
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    const char* words[] = {"/bin/sleep", "30", nullptr};
    ExecRequest request;
    request.argv = const_cast<char* const*>(words);
    request.timeoutSeconds = 60;
    request.uid = geteuid();
    request.gid = getegid();
    request.monitorDeadlineSeconds = 1;
    int out = -1, err = -1;
    pid_t command = 0;
    if (Exec::Spawn(request.argv, out, err, command, request.uid, request.gid, "",
                    request.monitorDeadlineSeconds) != 0)
      _exit(2);
    raise(SIGSTOP);
    bool running = true;
    int32_t code = 0;
    for (int i = 0; i < 100 && running; ++i) {
      Exec::WaitChild(command, false, running, code);
      if (running) usleep(20000);
    }
    _exit(running ? 3 : 0);
  }
  const auto started = Clock::now();
  int status = 0;
  pid_t ended = 0;
  while (Clock::now() - started < std::chrono::seconds(10)) {
    ended = waitpid(agent, &status, WNOHANG);
    if (ended != 0) break;
    usleep(20000);
  }
  if (ended == 0) {
    kill(agent, SIGKILL);
    waitpid(agent, &status, 0);
    FAIL() << "the stopped agent was never continued";
  }
  ASSERT_EQ(ended, agent);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the command outlived the deadline";
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
