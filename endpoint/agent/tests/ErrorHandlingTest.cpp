#include "ErrorHandling.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "InstallPaths.h"
#include "Log.h"
#include "Logging.h"
#include "support/ScratchDir.h"

namespace {

// Runs the body in a child process with the terminate handler installed and returns how the
// child ended; a child that is still there after the time-out is killed and reported as hung.
int RunChild(const ScratchDir& dir, bool startLogging, const std::function<void()>& body,
             bool& hung) {
  const pid_t child = fork();
  if (child == 0) {
    InstallLib::SetInstallRoot(dir.Path());
    if (startLogging && Logging::Start() != StatusCode::Success) _exit(3);
    std::set_terminate(&ErrorHandling::OnTerminate);
    // On a thread of its own, so that what escapes the body reaches the terminate handler
    // rather than the test framework.
    std::thread(body).join();
    _exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  hung = true;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) {
      hung = false;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return status;
}

bool Aborted(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

class ErrorHandlingTest : public ::testing::Test {
 protected:
  std::string LogText() const { return ReadWhole(dir / "state/log/endpoint-000000.log"); }
  ScratchDir dir;
};

TEST_F(ErrorHandlingTest, TheCriticalLineNamesTheExceptionAndReachesTheFile) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* line;
  };
  const Case cases[] = {
      {"allocation failure",
       [] { throw std::bad_alloc(); },
       "Zivededi is terminating because it could not allocate sufficient memory: "
       "std::bad_alloc"},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); },
       "Zivededi is terminating due to an unhandled C++ exception: disk on fire"},
      {"standard exception without text", [] { throw std::runtime_error(""); },
       "Zivededi is terminating due to an unhandled C++ exception."},
      {"anything else", [] { throw 42; }, "Zivededi is terminating due to an unhandled exception."},
      {"no exception at all", [] { std::terminate(); },
       "Zivededi is terminating due to an unhandled exception."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    bool hung = false;
    const int status = RunChild(root, true, c.fail, hung);
    EXPECT_FALSE(hung);
    EXPECT_TRUE(Aborted(status)) << status;
    const std::string text = ReadWhole(root / "state/log/endpoint-000000.log");
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_NE(text.find("\"log\":{\"level\":\"critical\",\"origin\":{\"file\":{\"line\":"),
              std::string::npos);
    EXPECT_NE(text.find("\"name\":\"ErrorHandling.cpp\""), std::string::npos);
  }
}

void BlockForever(int32_t, const char*, int32_t, const char*, va_list) {
  for (;;) pause();
}

TEST_F(ErrorHandlingTest, AHeldLoggingLockNeitherHangsTheEndNorLosesTheLine) {
  bool hung = false;
  const int status = RunChild(dir, true, [] {
    // A handler that never returns keeps the dispatch lock of the logging call for good.
    Log::AddHandler(LogNotice, &BlockForever);
    std::thread([] { Log::PrintMessage(LogNotice, "Stuck.cpp", 1, "stuck"); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    throw std::runtime_error("while stuck");
  }, hung);
  EXPECT_FALSE(hung);
  EXPECT_TRUE(Aborted(status)) << status;
  EXPECT_NE(LogText().find("unhandled C++ exception: while stuck"), std::string::npos);
}

TEST_F(ErrorHandlingTest, WithoutLoggingNothingIsWrittenAndTheProcessStillAborts) {
  bool hung = false;
  const int status = RunChild(dir, false, [] { throw std::runtime_error("unseen"); }, hung);
  EXPECT_FALSE(hung);
  EXPECT_TRUE(Aborted(status)) << status;
  struct stat st;
  EXPECT_NE(stat((dir / "state/log").c_str(), &st), 0);
}

}  // namespace
