// Terminal output on the running kernel: programs writing to a pseudo-terminal become
// text-output events in the plexon and the ebpf capture modes.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CallbackRegistry.h"
#include "Diz.h"
#include "Event.h"
#include "EventSources.h"
#include "Events.h"
#include "KernelSupport.h"
#include "PolicyConfig.h"
#include "PolicyTestSupport.h"
#include "TtyIO.h"
#include "Value.h"
#include "support/ScratchDir.h"

namespace {

struct Output {
  int32_t pid = 0;
  std::string text;
  std::string type;
  uint32_t captured = 0;
  uint32_t rows = 0, columns = 0;
};

std::mutex gTtyLock;
std::vector<Output> gOutputs;

void CollectTty(std::shared_ptr<Event>* event, void*) {
  const auto* process = dynamic_cast<const ProcessEvent*>(event->get());
  if (process == nullptr || !process->HasOpcode() || process->GetOpcode() != 13) return;
  Output out;
  out.pid = process->GetPid();
  out.text = process->GetIoData();
  out.type = process->GetIoType();
  out.captured = process->GetIoBytesCaptured();
  out.rows = process->GetTtyWinsizeRows();
  out.columns = process->GetTtyWinsizeColumns();
  std::lock_guard<std::mutex> hold(gTtyLock);
  gOutputs.push_back(std::move(out));
}

std::vector<Output> OutputsOf(int32_t pid) {
  std::lock_guard<std::mutex> hold(gTtyLock);
  std::vector<Output> out;
  for (const Output& o : gOutputs)
    if (o.pid == pid) out.push_back(o);
  return out;
}


Value::Map TtyPolicy(const std::string& mode) {
  Value::Map policy;
  const std::string text =
      R"({"inputs":[{"policy":{"linux":{"events":{"process":true,"session_data":true,"tty_io":true},)"
      R"("advanced":{"kernel":{"capture_mode":")" + mode +
      R"("},"tty_io":{"max_kilobytes_per_event":1,"max_event_interval_seconds":30}}}}}]})";
  EXPECT_EQ(policy.ParseJson(text, false), StatusCode::Success);
  return policy;
}

// A child that writes each text to the terminal, then waits for a byte on `hold` before it exits.
// It closes the pipes' write ends it inherited and gives up after a minute, so a failed test
// leaves no child holding the test runner's output open.
pid_t Writer(int slave, const std::vector<std::string>& texts, int hold,
             const std::vector<int>& writeEnds) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  for (int fd : writeEnds) close(fd);
  for (const std::string& text : texts)
    if (write(slave, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
  if (hold >= 0) {
    pollfd p{hold, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) _exit(3);
    char byte;
    if (read(hold, &byte, 1) < 0) _exit(2);
  }
  _exit(0);
}

// Kills and reaps what a failed assertion left running.
struct TtyWriters {
  std::vector<pid_t> running;
  pid_t Add(pid_t pid) {
    if (pid > 0) running.push_back(pid);
    return pid;
  }
  bool Reap(pid_t pid) {
    int status = 0;
    const bool exited = waitpid(pid, &status, 0) == pid;
    if (exited) std::erase(running, pid);
    return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~TtyWriters() {
    for (pid_t pid : running) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

uint64_t gShiftMs = 0;
uint64_t ShiftedBootClock() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000 + gShiftMs;
}

class TtyKernel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string why = KernelSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    {
      std::lock_guard<std::mutex> hold(gTtyLock);
      gOutputs.clear();
    }
    PolicyTestSupport::ResetCore();
    ASSERT_EQ(CallbackRegistry::Instance().Register("zz-tty-kernel-test", &CollectTty), StatusCode::Success);
    ASSERT_EQ(Events::Start(), StatusCode::Success);
    Diz::SetOomScoreAdjPath(scratch_.Put("oom_score_adj", "0"));
    ASSERT_EQ(Diz::Init(), StatusCode::Success);
    started_ = true;
  }
  void TearDown() override {
    if (!started_) return;
    EXPECT_TRUE(SettleCapture());
    Diz::Shutdown();
    Events::Stop();
    CallbackRegistry::Instance().Unregister("zz-tty-kernel-test");
    EventSources::Instance().ttyIoEnabled = false;
    EventSources::Instance().ttyClockMs = nullptr;
    Diz::SetOomScoreAdjPath("");
  }
  ScratchDir scratch_;
  bool started_ = false;
};

TEST_P(TtyKernel, TerminalWritesBecomeTextOutputEvents) {
  Value::Map applied;
  PolicyTestSupport::SignAndApply(TtyPolicy(GetParam()), applied);
  EventSources& sources = EventSources::Instance();
  ASSERT_TRUE(sources.ttyIoEnabled.load()) << "the diz section switched terminal output on";
  ASSERT_EQ(sources.ttyIoMaxKbPerEvent.load(), 1u);
  EXPECT_EQ(ReadWhole(scratch_ / "oom_score_adj"), "-900");

  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 33;
  size.ws_col = 111;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  int holdA[2], holdC[2];
  ASSERT_EQ(pipe(holdA), 0);
  ASSERT_EQ(pipe(holdC), 0);
  struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
      for (int fd : fds) close(fd);
    }
  } descriptors{{master, slave, holdA[0], holdA[1], holdC[0], holdC[1]}};
  const std::vector<int> writeEnds{holdA[1], holdC[1]};
  // Keep the master drained so that writers never block; declared after the descriptors so that
  // it ends before they close, and after the writers are killed.
  struct Drain {
    std::atomic<bool> running{true};
    std::thread thread;
    ~Drain() {
      running = false;
      if (thread.joinable()) thread.join();
    }
  } drain;
  drain.thread = std::thread([&] {
    char buffer[4096];
    while (drain.running.load()) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(master, buffer, sizeof buffer) <= 0) break;
    }
  });
  TtyWriters writers;

  // A writes and stays; B's write to the same terminal sends A's text.
  const pid_t a = writers.Add(Writer(slave, {"hello from a\n"}, holdA[0], writeEnds));
  ASSERT_TRUE(WaitUntil([&] {
    ScopedLock hold(sources.ttyIoMutex);
    return sources.TtyIOBuffers.count(static_cast<uint32_t>(a)) == 1;
  })) << "A's chunk never reached its buffer";
  const std::string big(1100, 'b');
  const pid_t b = writers.Add(Writer(slave, {big, "tail of b"}, -1, writeEnds));
  ASSERT_TRUE(writers.Reap(b));
  ASSERT_TRUE(WaitUntil([&] { return !OutputsOf(a).empty(); })) << "no owner-change flush";
  EXPECT_EQ(OutputsOf(a)[0].text, "hello from a\n");
  EXPECT_EQ(OutputsOf(a)[0].type, "tty");
  EXPECT_EQ(OutputsOf(a)[0].rows, 33u);
  EXPECT_EQ(OutputsOf(a)[0].columns, 111u);
  // B: one event on size, the rest on exit.
  ASSERT_TRUE(WaitUntil([&] {
    std::string all;
    for (const Output& o : OutputsOf(b)) all += o.text;
    return all == big + "tail of b";
  })) << "B's output did not arrive whole";
  ASSERT_EQ(OutputsOf(b).size(), 2u);
  EXPECT_EQ(OutputsOf(b)[0].captured, 1100u);
  EXPECT_EQ(OutputsOf(b)[1].text, "tail of b");
  ASSERT_EQ(write(holdA[1], "x", 1), 1);
  ASSERT_TRUE(writers.Reap(a));

  // C's text waits for the periodic job, which runs once it is older than the interval.
  const pid_t c = writers.Add(Writer(slave, {"periodic"}, holdC[0], writeEnds));
  ASSERT_TRUE(WaitUntil([&] {
    ScopedLock hold(sources.ttyIoMutex);
    const auto found = sources.TtyIOBuffers.find(static_cast<uint32_t>(c));
    return found != sources.TtyIOBuffers.end() && found->second.text == "periodic";
  }));
  TtyIOCronHandler(nullptr);
  EXPECT_TRUE(OutputsOf(c).empty()) << "a fresh buffer is not stale";
  gShiftMs = 31000;
  sources.ttyClockMs = &ShiftedBootClock;
  TtyIOCronHandler(nullptr);
  sources.ttyClockMs = nullptr;
  ASSERT_TRUE(WaitUntil([&] { return !OutputsOf(c).empty(); }));
  EXPECT_EQ(OutputsOf(c)[0].text, "periodic");
  ASSERT_EQ(write(holdC[1], "x", 1), 1);
  ASSERT_TRUE(writers.Reap(c));
  ASSERT_TRUE(WaitUntil([&] {
    ScopedLock hold(sources.ttyIoMutex);
    return sources.TtyIOBuffers.count(static_cast<uint32_t>(c)) == 0;
  })) << "the exit forgets the buffer";

}

INSTANTIATE_TEST_SUITE_P(Modes, TtyKernel, ::testing::Values("plexon", "ebpf"));

}  // namespace
