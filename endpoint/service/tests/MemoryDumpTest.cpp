#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Condition.h"
#include "MemoryDump.h"
#include "support/ScratchDir.h"

namespace {

using MemoryDump::DumpHost;
using MemoryDump::DumpSettings;
using MemoryDump::Dumper;
using MemoryDump::MemoryDumpRequest;

std::string Request(bool compress = false, uint64_t timeoutMs = 60000, uint32_t type = 0) {
  MemoryDumpRequest request;
  request.compress = compress;
  request.timeoutMs = timeoutMs;
  request.type = type;
  return request.Encode();
}

// Fake debuggers: each records its arguments and then behaves as named.
const char* kWrites =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/args\"\n"
    "printf '\\177ELF core of %s' \"$2\" > \"${4#generate-core-file }\"\n";
const char* kFails =
    "#!/bin/sh\nprintf 'half' > \"${4#generate-core-file }\"\nexit 1\n";
const char* kWritesNothing = "#!/bin/sh\nexit 0\n";
// What the debugger leaves when it cannot write the core but still ends with 0.
const char* kWritesNoCore =
    "#!/bin/sh\nprintf 'not a core' > \"${4#generate-core-file }\"\n";
const char* kHangs = "#!/bin/sh\nexec sleep 30\n";

class MemoryDumpTest : public testing::Test {
 protected:
  Dumper Make(const char* script, uint64_t limitSeconds = 5) {
    return MakeFor(dir_.Put("debugger", script, 0755), limitSeconds);
  }
  Dumper MakeFor(const std::string& debugger, uint64_t limitSeconds = 5) {
    DumpSettings settings;
    settings.debuggerPath = debugger;
    settings.limitSeconds = limitSeconds;
    DumpHost host = MemoryDump::ServiceDumpHost();
    host.monotonicMs = [this] { return now_; };
    host.stopFanotify = [this] { ++fanotifyStops_; };
    host.dumpFilePath = [this](std::string& path) {
      path = dumpPath_;
      return StatusCode::Success;
    };
    return Dumper(settings, host);
  }
  static uint32_t Mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  ScratchDir dir_;
  std::string dumpPath_ = dir_ / "norvaneendpoint.dmp";
  uint64_t now_ = 1500;  // soon after boot
  int fanotifyStops_ = 0;
};

TEST_F(MemoryDumpTest, TheDebuggerWritesAPrivateCoreThatReplacesTheDumpFile) {
  dir_.Put("norvaneendpoint.dmp", "old dump", 0644);
  const mode_t previous = umask(0);
  Dumper dumper = Make(kWrites);
  std::string reply;
  const StatusCode status = dumper.Handle(Request(true), reply);
  umask(previous);
  ASSERT_EQ(status, StatusCode::Success) << reply;
  EXPECT_EQ(reply, dumpPath_);
  EXPECT_EQ(ReadWhole(dumpPath_), "\177ELF core of " + std::to_string(getpid()));
  EXPECT_EQ(Mode(dumpPath_), 0600u);
  EXPECT_NE(access((dumpPath_ + ".partial").c_str(), F_OK), 0);
  EXPECT_EQ(ReadWhole(dir_ / "args"),
            "-p\n" + std::to_string(getpid()) + "\n-ex\ngenerate-core-file " + dumpPath_ +
                ".partial\n-ex\ndetach\n-ex\nquit\n");
  EXPECT_EQ(fanotifyStops_, 1);
}

TEST_F(MemoryDumpTest, MalformedRequestsAreRefusedBeforeAnythingRuns) {
  const std::string good = Request();
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"23 bytes", good.substr(0, 23)},
      {"25 bytes", good + std::string(1, '\0')},
      {"empty", ""},
      {"type 1", Request(false, 60000, 1)},
  };
  Dumper dumper = Make(kWrites);
  for (const auto& c : cases) {
    std::string reply = "stale";
    EXPECT_EQ(dumper.Handle(c.payload, reply), StatusCode::InvalidParameter) << c.name;
    EXPECT_EQ(reply, "") << c.name;
  }
  EXPECT_EQ(fanotifyStops_, 0);
  EXPECT_NE(access(dumpPath_.c_str(), F_OK), 0);
}

TEST_F(MemoryDumpTest, OneDumpAMinuteCountedFromTheEndOfTheLastSuccessfulOne) {
  Dumper dumper = Make(kWrites);
  std::string reply;
  ASSERT_EQ(dumper.Handle(Request(), reply), StatusCode::Success) << reply;
  const uint64_t dumpedAt = now_;
  const struct {
    uint64_t after;
    StatusCode status;
    const char* reply;
  } steps[] = {
      {30000, StatusCode::TooManyRequests,
       "Ignoring too-frequent memory dump request, please wait 31 seconds."},
      {60000, StatusCode::TooManyRequests,
       "Ignoring too-frequent memory dump request, please wait 1 seconds."},
      {60001, StatusCode::Success, nullptr},
  };
  for (const auto& step : steps) {
    now_ = dumpedAt + step.after;
    reply.clear();
    EXPECT_EQ(dumper.Handle(Request(step.after % 2 == 0, 1800000), reply), step.status)
        << step.after;
    EXPECT_EQ(reply, step.reply ? std::string(step.reply) : dumpPath_) << step.after;
  }
}

TEST_F(MemoryDumpTest, FailedDumpsReplyDumpFailedAndCanBeRetriedAtOnce) {
  for (const char* script : {kFails, kWritesNothing, kWritesNoCore}) {
    Dumper dumper = Make(script);
    std::string reply;
    EXPECT_NE(dumper.Handle(Request(), reply), StatusCode::Success);
    EXPECT_EQ(reply, "Dump failed.");
    EXPECT_NE(access(dumpPath_.c_str(), F_OK), 0);
    EXPECT_NE(access((dumpPath_ + ".partial").c_str(), F_OK), 0);
    // The failure recorded no time: the next request runs the debugger again.
    reply.clear();
    EXPECT_NE(dumper.Handle(Request(), reply), StatusCode::TooManyRequests);
    EXPECT_EQ(reply, "Dump failed.");
  }
  Dumper missing = MakeFor(dir_ / "no-debugger");
  const int stopsBefore = fanotifyStops_;
  std::string reply;
  EXPECT_NE(missing.Handle(Request(), reply), StatusCode::Success);
  EXPECT_EQ(reply, "Dump failed.");
  EXPECT_EQ(fanotifyStops_, stopsBefore + 1);
}

TEST_F(MemoryDumpTest, ADebuggerPastTheLimitIsKilled) {
  Dumper dumper = Make(kHangs, 1);
  std::string reply;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(dumper.Handle(Request(), reply), StatusCode::Success);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reply, "Dump failed.");
  EXPECT_LT(took, std::chrono::seconds(5));
  reply.clear();
  EXPECT_NE(dumper.Handle(Request(), reply), StatusCode::TooManyRequests);
}

TEST_F(MemoryDumpTest, AStoppingServiceDoesNotWaitForTheDebugger) {
  Dumper dumper = Make(kHangs, 60);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StopEvent.SignalStop();
  });
  std::string reply;
  const auto started = std::chrono::steady_clock::now();
  const StatusCode status = dumper.Handle(Request(), reply);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  StopEvent.Reset();
  EXPECT_EQ(status, StatusCode::ShuttingDown);
  EXPECT_EQ(reply, "Dump failed.");
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(MemoryDumpTest, ARequestDuringADumpIsRefusedAtOnce) {
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false, release = false;
  DumpSettings settings;
  DumpHost host;
  host.monotonicMs = [this] { return now_; };
  host.stopFanotify = [] {};
  host.dumpFilePath = [this](std::string& path) {
    path = dumpPath_;
    return StatusCode::Success;
  };
  host.run = [&](const std::vector<std::string>& argv, uint64_t) {
    std::unique_lock<std::mutex> hold(lock);
    entered = true;
    changed.notify_all();
    changed.wait(hold, [&] { return release; });
    std::ofstream(argv[4].substr(std::string("generate-core-file ").size())) << "\177ELF";
    return StatusCode::Success;
  };
  Dumper dumper(settings, host);
  auto first = std::async(std::launch::async, [&] {
    std::string reply;
    return dumper.Handle(Request(), reply);
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return entered; });
  }
  std::string reply;
  EXPECT_EQ(dumper.Handle(Request(), reply), StatusCode::TooManyRequests);
  EXPECT_NE(reply.find("in progress"), std::string::npos) << reply;
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(first.get(), StatusCode::Success);
}

}  // namespace
