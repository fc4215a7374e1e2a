#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectedAgent.h"
#include "Log.h"
#include "PlatformProcesses.h"
#include "support/SleepingChild.h"

namespace {

using namespace PlatformProcesses;

std::mutex gLinesLock;
std::vector<std::string> gLines;

void Capture(int32_t, const char*, int32_t, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> hold(gLinesLock);
  gLines.emplace_back(text);
}

std::vector<std::string> Lines() {
  std::lock_guard<std::mutex> hold(gLinesLock);
  return gLines;
}

class ProcessSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLines.clear();
    Log::AddHandler(LogNotice, Capture);
  }
  void TearDown() override {
    Log::RemoveHandler(LogNotice, Capture);
    AgentComms::ConnectedAgentPid = -1;
  }

  static uint64_t StartTime(pid_t pid) {
    ProcessInfo info;
    info.pid = pid;
    QueryHandle handle;
    EXPECT_EQ(GetProcessDetails(info, DetailBasic, handle), StatusCode::Success);
    return info.startTime;
  }

  static bool Alive(const SleepingChild& child) {
    return waitpid(child.Pid(), nullptr, WNOHANG) == 0;
  }
};

// A thread of this process, parked until the object goes away.
class ParkedThread {
 public:
  ParkedThread() : thread_([this] {
    tid_ = static_cast<pid_t>(syscall(SYS_gettid));
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }) {
    while (tid_ == 0) std::this_thread::yield();
  }
  ~ParkedThread() {
    stop_ = true;
    thread_.join();
  }
  pid_t Tid() const { return tid_; }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ProcessSignalTest, RefusedTargets) {
  ParkedThread thread;
  ASSERT_NE(thread.Tid(), getpid());
  pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  waitpid(reaped, nullptr, 0);
  const struct {
    int32_t pid;
    StatusCode expected;
  } cases[] = {
      {getpid(), StatusCode::CannotTerminateProcess},
      // kill() with any thread id ends the whole process.
      {thread.Tid(), StatusCode::CannotTerminateProcess},
      {1, StatusCode::InvalidParameter},
      {0, StatusCode::InvalidParameter},
      {-5, StatusCode::InvalidParameter},
      {INT_MAX, StatusCode::RequestedProcessWasNotFound},
      {reaped, StatusCode::RequestedProcessWasNotFound},
  };
  for (const auto& c : cases)
    for (int32_t signal : {SIGKILL, SIGTERM})
      EXPECT_EQ(SignalProcess(c.pid, signal, 0), c.expected) << c.pid << " " << signal;
}

TEST_F(ProcessSignalTest, TheManagementAgentAndItsThreadsAreRefused) {
  // A child with a second thread stands in for the management agent.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    std::thread worker([&] {
      const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
      if (write(ready[1], &tid, sizeof tid) != sizeof tid) _exit(3);
      pause();
    });
    pause();
    _exit(0);
  }
  pid_t workerTid = 0;
  ASSERT_EQ(read(ready[0], &workerTid, sizeof workerTid), static_cast<ssize_t>(sizeof workerTid));
  AgentComms::ConnectedAgentPid = agent;
  EXPECT_EQ(SignalProcess(agent, SIGKILL, 0), StatusCode::CannotTerminateProcess);
  EXPECT_EQ(SignalProcess(workerTid, SIGKILL, 0), StatusCode::CannotTerminateProcess);
  EXPECT_EQ(waitpid(agent, nullptr, WNOHANG), 0) << "the agent was hit";
  AgentComms::ConnectedAgentPid = -1;
  EXPECT_EQ(SignalProcess(workerTid, SIGKILL, 0), StatusCode::Success);
  int status = 0;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(ProcessSignalTest, StartTimeTolerance) {
  SleepingChild child;
  ASSERT_TRUE(child.WaitUntilRunning());
  const uint64_t actual = StartTime(child.Pid());
  ASSERT_GT(actual, 20u);
  const struct {
    uint64_t supplied;
    StatusCode expected;
  } cases[] = {
      {actual - 11, StatusCode::TimestampMismatch},
      {actual + 11, StatusCode::TimestampMismatch},
      {actual - 10, StatusCode::Success},
      {actual + 10, StatusCode::Success},
      {actual, StatusCode::Success},
  };
  // SIGCONT leaves the child running, so every case aims at the same process.
  for (const auto& c : cases)
    EXPECT_EQ(SignalProcess(child.Pid(), SIGCONT, c.supplied), c.expected) << c.supplied;
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Timestamp Mismatch: supplied createTime=" +
                           std::to_string(actual - 11) + ", actual createTime=" +
                           std::to_string(actual) + ", difference=" +
                           std::to_string(static_cast<uint64_t>(-11))),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("difference=11"), std::string::npos) << lines[1];

  EXPECT_EQ(SignalProcess(child.Pid(), SIGKILL, actual - 11), StatusCode::TimestampMismatch);
  EXPECT_TRUE(Alive(child));
  EXPECT_EQ(SignalProcess(child.Pid(), SIGKILL, actual + 3), StatusCode::Success);
  const int status = child.WaitForExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(ProcessSignalTest, SuspendAndStoppedState) {
  SleepingChild child;
  ASSERT_TRUE(child.WaitUntilRunning());
  ProcessInfo info;
  info.pid = child.Pid();
  EXPECT_FALSE(IsProcessStopped(info));
  QueryHandle handle;
  ASSERT_EQ(GetProcessDetails(info, DetailBasic, handle), StatusCode::Success);
  EXPECT_FALSE(IsProcessStopped(info));

  ASSERT_EQ(SuspendProcess(child.Pid(), info.startTime), StatusCode::Success);
  int status = 0;
  ASSERT_EQ(waitpid(child.Pid(), &status, WUNTRACED), child.Pid());
  EXPECT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(GetProcessDetails(info, DetailBasic, handle), StatusCode::Success);
  EXPECT_TRUE(IsProcessStopped(info));
  // A stopped process is stopped again without complaint.
  EXPECT_EQ(SuspendProcess(child.Pid(), 0), StatusCode::Success);
  EXPECT_EQ(SuspendProcess(child.Pid(), StartTime(child.Pid()) + 60),
            StatusCode::TimestampMismatch);
}

TEST_F(ProcessSignalTest, AnotherUsersProcessIsOutOfReach) {
  // As nobody, the test process (root) fails the existence probe.
  const pid_t target = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setuid(65534) != 0) _exit(100);
    const StatusCode status = SignalProcess(target, SIGCONT, 0);
    _exit(status == StatusCode::RequestedProcessWasNotFound ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop to nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Makes process descriptors unknown to this process, as on kernels before 5.3.
bool HidePidfd() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ProcessSignalTest, WithoutProcessDescriptorsThePidIsSignalled) {
  SleepingChild target;
  ASSERT_TRUE(target.WaitUntilRunning());
  const uint64_t startTime = StartTime(target.Pid());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!HidePidfd()) _exit(100);
    if (syscall(SYS_pidfd_open, getppid(), 0) != -1 || errno != ENOSYS) _exit(101);
    if (SignalProcess(target.Pid(), SIGKILL, startTime - 11) != StatusCode::TimestampMismatch)
      _exit(1);
    if (SignalProcess(getpid(), SIGKILL, 0) != StatusCode::CannotTerminateProcess) _exit(2);
    _exit(SignalProcess(target.Pid(), SIGKILL, startTime) == StatusCode::Success ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 100) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  status = target.WaitForExit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
