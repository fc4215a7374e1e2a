// SIGUSR1 to a running process toggles heap profiling through the memory statistics job: the
// service's own handler, the flag and the job, in a child process of their own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "MainPosix.h"
#include "MemoryStatsCronJob.h"
#include "support/ScratchDir.h"

namespace {

// The allocator of the child: whether profiling is on and the dumps it was asked for.
bool signalFakeActive = false;
int signalFakeDumps = 0;

int SignalFakeMallctl(const char* name, void* old, size_t* oldLength, void* value, size_t length) {
  if (std::strcmp(name, "prof.active") == 0) {
    if (old != nullptr) {
      if (*oldLength != sizeof(bool)) return 1;
      *static_cast<bool*>(old) = signalFakeActive;
    }
    if (value != nullptr) {
      if (length != sizeof(bool)) return 1;
      signalFakeActive = *static_cast<bool*>(value);
    }
    return 0;
  }
  if (std::strcmp(name, "prof.dump") == 0 && value != nullptr) {
    ++signalFakeDumps;
    return 0;
  }
  return 1;
}

void SignalChildSay(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) _exit(3);
}

// Runs the job every few milliseconds, as Cron would, and reports each change of state.
[[noreturn]] void SignalChildBody(int report, const std::string& prefix) {
  MemoryStatsCronJob::SetAllocator({&SignalFakeMallctl, nullptr});
  MemoryStatsCronJob::SetDumpPrefix(prefix);
  // The run command's own handler, installed as it installs it; the rest of the signal handling
  // starts a thread, which a child of a threaded test process must not.
  struct sigaction action {};
  action.sa_handler = &MainPosix::OnUsr1Signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR1, &action, nullptr) != 0) _exit(2);
  SignalChildSay(report, "ready");
  bool wasActive = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    MemoryStatsCronJob::Run(&HeapProfilingToggleRequested);
    if (signalFakeActive != wasActive) {
      wasActive = signalFakeActive;
      SignalChildSay(report, std::string(wasActive ? "on" : "off") +
                                 " dumps=" + std::to_string(signalFakeDumps));
      if (!wasActive) _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  _exit(4);
}

// The next line from the child, or "" when none comes within 20 s.
std::string SignalNextLine(int fd, std::string& pending) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pending.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return "";
    pending.append(buffer, static_cast<size_t>(got));
  }
  const size_t newline = pending.find('\n');
  std::string line = pending.substr(0, newline);
  pending.erase(0, newline + 1);
  return line;
}

TEST(HeapProfilingSignalTest, TheFirstSignalSwitchesProfilingOnTheSecondDumpsAndSwitchesItOff) {
  ScratchDir scratch;
  const std::string prefix = scratch / "heap_info";
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    SignalChildBody(pipeFds[1], prefix);
  }
  close(pipeFds[1]);
  std::string pending;
  EXPECT_EQ(SignalNextLine(pipeFds[0], pending), "ready");
  ASSERT_EQ(kill(child, SIGUSR1), 0);
  EXPECT_EQ(SignalNextLine(pipeFds[0], pending), "on dumps=0");
  ASSERT_EQ(kill(child, SIGUSR1), 0);
  EXPECT_EQ(SignalNextLine(pipeFds[0], pending), "off dumps=1");
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The dump's file was made owner-only before the allocator was asked to write it.
  int dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
    if (entry.path().filename().string().rfind("heap_info.", 0) != 0) continue;
    ++dumps;
    struct stat info {};
    ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
  }
  EXPECT_EQ(dumps, 1);
}

}  // namespace
