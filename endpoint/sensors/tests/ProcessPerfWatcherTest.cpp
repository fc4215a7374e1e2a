#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Event.h"
#include "PerfProbeTables.h"
#include "ProcessPerfWatcher.h"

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
  for (const auto& row : table) EXPECT_EQ(row.handler != nullptr, row.name == "DO_EXIT") << row.name;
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

}  // namespace
