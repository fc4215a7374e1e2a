#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Event.h"
#include "EventSources.h"
#include "EventTime.h"
#include "FdTracker.h"
#include "PerfProbeTables.h"
#include "ProcessPerfWatcher.h"
#include "support/ProbeRecordStream.h"

namespace {

// A do_exit record: common fields with the thread id, the probe address, then the code.
std::vector<uint8_t> DoExitRecordBytes(int32_t tid, uint64_t code) {
  std::vector<uint8_t> bytes(24, 0);
  memcpy(bytes.data() + 4, &tid, sizeof(tid));
  memcpy(bytes.data() + 16, &code, sizeof(code));
  return bytes;
}

std::shared_ptr<Event> ExitOfThread(int32_t pid, int32_t tid, uint64_t code) {
  const auto bytes = DoExitRecordBytes(tid, code);
  EXPECT_EQ(ProcessPerfWatcher::OnDoExit({bytes.data(), 24, 8, ReturnKind::Entry}, static_cast<uint32_t>(pid)),
            nullptr);
  return ProcessPerfWatcher::OnExitRecord(tid);
}

TEST(ProcessPerfWatcherTest, OnlyTheLastThreadReportsTheTermination) {
  constexpr int32_t kPid = 0x70000001;
  for (const int32_t tid : {kPid, kPid + 1, kPid + 2}) ProcessPerfWatcher::AddThread(kPid, tid);
  EXPECT_EQ(ExitOfThread(kPid, kPid + 1, 0), nullptr);
  EXPECT_EQ(ExitOfThread(kPid, kPid, 0), nullptr);
  const auto last = std::dynamic_pointer_cast<ProcessEvent>(ExitOfThread(kPid, kPid + 2, 768));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->GetOpcode(), 2u);
  EXPECT_FALSE(ProcessPerfWatcher::HasThread(kPid, kPid + 2));
  // Taken once: a second exit record of the thread finds nothing.
  EXPECT_EQ(ProcessPerfWatcher::OnExitRecord(kPid + 2), nullptr);
  ProcessPerfWatcher::ClearOnStop();
}

TEST(ProcessPerfWatcherTest, ExitCodesOfNormalExitsAndSignals) {
  const struct {
    uint64_t code;
    uint32_t exitCode;
    uint32_t full;
  } cases[] = {
      {768, 3, 768},       // exit(3)
      {9, 9, 9},           // killed by SIGKILL
      {0x8b, 11, 0x8b},    // SIGSEGV with a core
      {0x137f, 0x137f, 0x137f},
      {0x1'0000'0000ull, 0, 0},
  };
  int32_t pid = 0x70000100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // A process the table never saw still reports its termination.
    const auto event = std::dynamic_pointer_cast<ProcessEvent>(ExitOfThread(pid, pid, c.code));
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetExitCode(), c.exitCode);
    EXPECT_EQ(event->GetExitCodeFull(), c.full);
    ++pid;
  }
}

TEST(ProcessPerfWatcherTest, ShortExitRecordsAndForks) {
  const auto bytes = DoExitRecordBytes(5, 0);
  EXPECT_EQ(ProcessPerfWatcher::OnDoExit({bytes.data(), 20, 8, ReturnKind::Entry}, 5), nullptr);
  EXPECT_EQ(ProcessPerfWatcher::OnExitRecord(5), nullptr);

  const auto fork = std::dynamic_pointer_cast<ProcessEvent>(ProcessPerfWatcher::OnForkRecord(300, 200));
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->GetOpcode(), 9u);
  EXPECT_EQ(fork->GetParentPid(), 200u);
  EXPECT_EQ(fork->GetTid(), 300u);

  ProbeTable table = PerfProbeTables::Process();
  ProcessPerfWatcher::BindHandlers(table);
  for (const auto& row : table) EXPECT_NE(row.handler, nullptr) << row.name;
}

TEST(ProcessPerfWatcherTest, PruneKeepsOnlyLiveProcesses) {
  ProcessPerfWatcher::AddThread(0x70000200, 0x70000200);
  ProcessPerfWatcher::AddThread(0x70000201, 0x70000201);
  ProcessPerfWatcher::PruneDead({0x70000201});
  EXPECT_FALSE(ProcessPerfWatcher::HasThread(0x70000200, 0x70000200));
  EXPECT_TRUE(ProcessPerfWatcher::HasThread(0x70000201, 0x70000201));
  ProcessPerfWatcher::ClearOnStop();
  EXPECT_FALSE(ProcessPerfWatcher::HasThread(0x70000201, 0x70000201));
}

TEST(ProcessPerfWatcherTest, SessionAndUnshareReturns) {
  constexpr int32_t kPid = 0x70004242;
  const struct {
    const char* what;
    PerfRecordHandler handler;
    int64_t value;
    uint32_t opcode;  // 0: no event
  } cases[] = {
      {"setsid gives the session", ProcessPerfWatcher::OnSetsidReturn, kPid, 8},
      {"setsid failed", ProcessPerfWatcher::OnSetsidReturn, -1, 0},
      {"setsid returned 0", ProcessPerfWatcher::OnSetsidReturn, 0, 0},
      {"unshare", ProcessPerfWatcher::OnUnshareReturn, 0, 11},
      {"unshare failed", ProcessPerfWatcher::OnUnshareReturn, -22, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeRecordStream stream;
    ASSERT_TRUE(stream.Ready());
    stream.SendReturn(c.handler, kPid, kPid + 3, c.value);
    const auto events = SinkCapture::Events();
    if (c.opcode == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    const auto event = SinkCapture::Only<ProcessEvent>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetOpcode(), c.opcode);
    EXPECT_EQ(event->GetPid(), kPid);
    if (c.opcode == 8) {
      EXPECT_EQ(event->GetSessionId(), static_cast<uint32_t>(kPid));
    }
  }
}

TEST(ProcessPerfWatcherTest, ChdirMovesTheTrackedWorkingDirectoryOnlyOnSuccess) {
  constexpr int32_t kPid = 0x70004300;
  ProbeRecordStream stream;
  ASSERT_TRUE(stream.Ready());
  FdTracker::TrackPath(kPid, -100, -100, "/home/u", true);
  stream.Send(ProcessPerfWatcher::OnChdirEntry, kPid, ProbeRecord(kPid).Str("sub"));
  stream.SendReturn(ProcessPerfWatcher::OnChdirReturn, kPid, kPid, 0);
  EXPECT_EQ(FdTracker::GetPath(kPid, -100), "/home/u/sub");
  stream.Send(ProcessPerfWatcher::OnChdirEntry, kPid, ProbeRecord(kPid).Str("/missing"));
  stream.SendReturn(ProcessPerfWatcher::OnChdirReturn, kPid, kPid, -2);
  EXPECT_EQ(FdTracker::GetPath(kPid, -100), "/home/u/sub");
  // An empty name parks nothing, so a successful return changes nothing.
  stream.Send(ProcessPerfWatcher::OnChdirEntry, kPid, ProbeRecord(kPid).Str(""));
  stream.SendReturn(ProcessPerfWatcher::OnChdirReturn, kPid, kPid, 0);
  EXPECT_EQ(FdTracker::GetPath(kPid, -100), "/home/u/sub");
  EXPECT_TRUE(SinkCapture::Events().empty());
  FdTracker::DropOnExit(kPid);
}

uint64_t ProcessTestWallTicks() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec)) / 100 +
         EventTime::kEpochTicks;
}

TEST(ProcessPerfWatcherTest, ForkOfALiveChildCarriesItsStartTimeAndTheParentsDirectory) {
  ProbeRecordStream stream;
  ASSERT_TRUE(stream.Ready());
  const int32_t own = static_cast<int32_t>(getpid());
  FdTracker::TrackPath(own, -100, -100, "/srv/parent", true);
  FdTracker::TrackPath(own, 3, -100, "/srv/parent/log", true);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  const uint64_t before = ProcessTestWallTicks();
  const pid_t child = fork();
  if (child == 0) {
    char byte;
    close(hold[1]);
    _exit(read(hold[0], &byte, 1) < 0 ? 1 : 0);
  }
  const uint64_t after = ProcessTestWallTicks();
  close(hold[0]);
  ASSERT_GT(child, 0);
  stream.Task(PERF_RECORD_FORK, static_cast<uint32_t>(child), static_cast<uint32_t>(own),
              static_cast<uint32_t>(child));
  const auto fork = SinkCapture::Only<ProcessEvent>();
  close(hold[1]);
  waitpid(child, nullptr, 0);
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->GetOpcode(), 9u);
  EXPECT_EQ(fork->GetParentPid(), static_cast<uint32_t>(own));
  // Start times count whole clock ticks.
  const uint64_t slack = 2 * EventTime::ClockTickNs() / 100;
  EXPECT_GE(fork->GetTimestamp(), before - slack);
  EXPECT_LE(fork->GetTimestamp(), after + slack);
  EXPECT_EQ(fork->GetWorkingDirectory().Text(), "/srv/parent");
  EXPECT_EQ(FdTracker::GetPath(child, 3), "/srv/parent/log");

  // Its termination drops the table it inherited.
  SinkCapture::Clear();
  ProbeRecord exitProbe(child);
  exitProbe.U64(0);
  stream.Send(ProcessPerfWatcher::OnDoExit, static_cast<uint32_t>(child), exitProbe);
  stream.Task(PERF_RECORD_EXIT, static_cast<uint32_t>(child), static_cast<uint32_t>(own),
              static_cast<uint32_t>(child));
  const auto termination = SinkCapture::Only<ProcessEvent>();
  ASSERT_NE(termination, nullptr);
  EXPECT_EQ(termination->GetOpcode(), 2u);
  EXPECT_EQ(termination->GetWorkingDirectory().Text(), "/srv/parent");
  EXPECT_FALSE(EventSources::Instance().descriptors.table.Contains(child));
  FdTracker::DropOnExit(own);
  ProcessPerfWatcher::ClearOnStop();
}

}  // namespace
