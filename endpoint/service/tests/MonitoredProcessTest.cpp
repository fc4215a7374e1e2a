#include "MonitoredProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/LogCapture.h"

namespace {

bool MonitoredWaitIdle(MonitoredProcess& process, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process.GetState() != MonitoredProcess::Idle) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool MonitoredProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  stat >> pidText >> name >> state;
  return state == "Z";
}

TEST(MonitoredProcess, ARunEndsWithItsExitCodeAndBothCaptures) {
  struct Case {
    const char* script;
    int64_t timeout;
    int32_t exitCode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 30, 3, "out\n", "err\n"},
      {"printf 'a b'", 30, 0, "a b", ""},
      {"echo before; exec sleep 60", 1, 1, "before\n", ""},  // killed at the time-out
  };
  std::shared_ptr<MonitoredProcess> process;
  ASSERT_EQ(MonitoredProcess::Create(process), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_EQ(process->Start("/bin/sh", std::string("-c \"") + c.script + "\"", c.timeout, ""), 0);
    ASSERT_TRUE(MonitoredWaitIdle(*process, std::chrono::seconds(20)));
    int32_t code = -5;
    ASSERT_EQ(process->GetExitCode(code), 0);
    EXPECT_EQ(code, c.exitCode);
    EXPECT_EQ(process->StdoutText(), c.out);
    EXPECT_EQ(process->StderrText(), c.err);
  }
}

TEST(MonitoredProcess, ATimeOutKillsTheWholeProcessGroup) {
  std::shared_ptr<MonitoredProcess> process;
  ASSERT_EQ(MonitoredProcess::Create(process), 0);
  ASSERT_EQ(process->Start("/bin/sh", "-c 'sleep 60 & echo $!; wait'", 1, "/"), 0);
  int32_t code = 0;
  EXPECT_EQ(process->GetExitCode(code), StatusCode::InvalidState) << "not finished yet";
  ASSERT_TRUE(MonitoredWaitIdle(*process, std::chrono::seconds(20)));
  ASSERT_EQ(process->GetExitCode(code), 0);
  EXPECT_EQ(code, 1);
  const pid_t grandchild = static_cast<pid_t>(std::stol(process->StdoutText()));
  ASSERT_GT(grandchild, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!MonitoredProcessGone(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(MonitoredProcessGone(grandchild));
}

TEST(MonitoredProcess, OutputPastTheCapIsReadAndDropped) {
  std::shared_ptr<MonitoredProcess> process;
  ASSERT_EQ(MonitoredProcess::Create(process), 0);
  ASSERT_EQ(process->Start("/bin/sh", "-c 'head -c 62914560 /dev/zero; echo done >&2'", 120, ""),
            0);
  ASSERT_TRUE(MonitoredWaitIdle(*process, std::chrono::seconds(100)));
  int32_t code = -1;
  ASSERT_EQ(process->GetExitCode(code), 0);
  EXPECT_EQ(code, 0) << "the child was never blocked on a full pipe";
  EXPECT_EQ(process->StdoutText().size(), 52428800u);
  EXPECT_EQ(process->StderrText(), "done\n");
}

TEST(MonitoredProcess, StartsThatCannotRunOrWouldDisturbARunningChild) {
  std::shared_ptr<MonitoredProcess> process;
  ASSERT_EQ(MonitoredProcess::Create(process), 0);
  EXPECT_EQ(process->Start("", "", 5, ""), StatusCode::InvalidParameter);
  EXPECT_EQ(process->Start("/bin/sh", "-c 'echo unbalanced", 5, ""), StatusCode::InvalidParameter);
  EXPECT_EQ(process->GetState(), MonitoredProcess::Idle);

  ASSERT_EQ(process->Start("/bin/sh", "-c 'sleep 0.5; echo first'", 30, ""), 0);
  EXPECT_EQ(process->Start("/bin/sh", "-c 'echo second'", 30, ""), StatusCode::InvalidState);
  ASSERT_TRUE(MonitoredWaitIdle(*process, std::chrono::seconds(20)));
  EXPECT_EQ(process->StdoutText(), "first\n");

  // A program that cannot be executed.
  EXPECT_EQ(process->Start("/nonexistent/program", "", 5, ""), StatusCode::StartFailed);
  EXPECT_EQ(process->GetState(), MonitoredProcess::Idle);
}

TEST(MonitoredProcess, DroppingARunningProcessKillsItsChild) {
  LogCapture logs({LogWarning});
  pid_t child = -1;
  {
    std::shared_ptr<MonitoredProcess> process;
    ASSERT_EQ(MonitoredProcess::Create(process), 0);
    ASSERT_EQ(process->Start("/bin/sh", "-c 'echo $$; exec sleep 60'", 120, ""), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (process->StdoutText().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child = static_cast<pid_t>(std::stol(process->StdoutText()));
  }
  EXPECT_TRUE(MonitoredProcessGone(child));
  EXPECT_EQ(logs.Count("MonitoredProcess"), 0u);
}

}  // namespace
