#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PerfProbe.h"
#include "PerfProbeTables.h"
#include "support/FakeTraceFs.h"

namespace {

std::shared_ptr<Event> ProbeTestHandler(const RawRecord&, uint32_t) { return nullptr; }

ProbeDefinition ProbeRowNamed(const ProbeTable& table, const std::string& name) {
  for (auto row : table) {
    if (row.name == name) {
      row.handler = ProbeTestHandler;
      return row;
    }
  }
  return {};
}

TEST(PerfProbeTest, PreparingDefinesReadsAndDestroyingRemoves) {
  const struct {
    const char* name;
    int64_t offset;
    ReturnKind kind;
    bool filtered;
  } cases[] = {
      {"SYS_UNLINKAT", 8, ReturnKind::Entry, false},
      {"SYS_UNLINKAT_RET", 8, ReturnKind::U64, false},
      {"FSNOTIFY", 8, ReturnKind::Entry, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTraceFs fs;
    const ProbeDefinition row = ProbeRowNamed(PerfProbeTables::File(), c.name);
    const std::string event = PerfProbeTables::EventName(c.name);
    {
      PerfProbe probe(row, fs.System(), fs.Root(), false);
      ASSERT_EQ(probe.Prepare(), StatusCode::Success);
      EXPECT_EQ(fs.Listing(), std::vector<std::string>{row.activeDefinition});
      EXPECT_GE(probe.TracepointId(), 1000u);
      EXPECT_EQ(probe.FirstFieldOffset(), c.offset);
      EXPECT_EQ(probe.Kind(), c.kind);
      const std::string filter = ReadWhole(fs.Root() + "/" + row.eventDir + "/filter");
      EXPECT_EQ(filter.rfind(PerfProbeTables::kFsnotifyFilter, 0) == 0, c.filtered) << filter;
    }
    EXPECT_TRUE(fs.Listing().empty());
    EXPECT_FALSE(fs.Defined(event));
    EXPECT_EQ(fs.writes.back(), "kprobe_events: " + row.removalText);
  }
}

TEST(PerfProbeTest, AFailedStepRemovesTheProbe) {
  FakeTraceFs fs;
  fs.refuse = "mask_old == 0x100";
  const ProbeDefinition row = ProbeRowNamed(PerfProbeTables::File(), "FSNOTIFY");
  PerfProbe probe(row, fs.System(), fs.Root(), false);
  EXPECT_EQ(probe.Prepare(), StatusCode::FileWriteFailed);
  EXPECT_FALSE(fs.Defined(PerfProbeTables::EventName("FSNOTIFY")));
  EXPECT_TRUE(fs.Listing().empty());
  ASSERT_FALSE(fs.writes.empty());
  EXPECT_EQ(fs.writes.back(), "kprobe_events: " + row.removalText);
}

TEST(PerfProbeTest, ARefusedDefinitionStillTriesTheFilter) {
  FakeTraceFs fs;
  fs.refuse = "fsnotify to_tell_old";
  const ProbeDefinition row = ProbeRowNamed(PerfProbeTables::File(), "FSNOTIFY");
  PerfProbe probe(row, fs.System(), fs.Root(), false);
  EXPECT_EQ(probe.Prepare(), StatusCode::FileWriteFailed);
  ASSERT_EQ(fs.writes.size(), 3u);
  EXPECT_EQ(fs.writes[1].rfind(row.eventDir + "/filter: ", 0), 0u) << fs.writes[1];
}

TEST(PerfProbeTest, AnExistingProbeIsReusedOnlyWithOurDefinition) {
  const ProbeDefinition row = ProbeRowNamed(PerfProbeTables::File(), "SYS_RMDIR");
  {
    FakeTraceFs fs;
    ASSERT_EQ(fs.System()->write(fs.Root() + "/kprobe_events", row.activeDefinition), StatusCode::Success);
    fs.writes.clear();
    PerfProbe probe(row, fs.System(), fs.Root(), false);
    ASSERT_EQ(probe.Prepare(), StatusCode::Success);
    EXPECT_TRUE(fs.writes.empty());
    EXPECT_EQ(probe.FirstFieldOffset(), 8);
  }
  {
    // Left by another build with other arguments: replaced, not read as ours.
    FakeTraceFs fs;
    const std::string stale = "p:kprobes/" + PerfProbeTables::EventName("SYS_RMDIR") + " sys_rmdir x=%si:u64";
    ASSERT_EQ(fs.System()->write(fs.Root() + "/kprobe_events", stale), StatusCode::Success);
    fs.writes.clear();
    PerfProbe probe(row, fs.System(), fs.Root(), false);
    ASSERT_EQ(probe.Prepare(), StatusCode::Success);
    EXPECT_EQ(fs.writes, (std::vector<std::string>{"kprobe_events: " + row.removalText,
                                                   "kprobe_events: " + row.activeDefinition}));
    EXPECT_EQ(fs.Listing(), std::vector<std::string>{row.activeDefinition});
  }
}

TEST(PerfProbeTest, InvalidProbesAndTheTracepoint) {
  FakeTraceFs fs;
  ProbeDefinition noHandler = PerfProbeTables::File()[0];
  PerfProbe withoutHandler(noHandler, fs.System(), fs.Root(), false);
  EXPECT_FALSE(withoutHandler.Valid());
  EXPECT_EQ(withoutHandler.Prepare(), StatusCode::UnexpectedFailure);
  EXPECT_TRUE(fs.writes.empty());

  // A static tracepoint is read in place and never written or removed.
  std::filesystem::create_directories(fs.Root() + "/events/sched/sched_process_exec");
  fs.Dir().Put("tracing/events/sched/sched_process_exec/id", "317\n");
  fs.Dir().Put("tracing/events/sched/sched_process_exec/format",
               "name: sched_process_exec\nformat:\n\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
               "\tfield:__data_loc char[] filename;\toffset:8;\tsize:4;\tsigned:0;\n");
  {
    PerfProbe tracepoint(PerfProbeTables::Process()[1], fs.System(), fs.Root(), true);
    EXPECT_TRUE(tracepoint.Valid());
    ASSERT_EQ(tracepoint.Prepare(), StatusCode::Success);
    EXPECT_EQ(tracepoint.TracepointId(), 317u);
    EXPECT_EQ(tracepoint.Kind(), ReturnKind::Entry);
  }
  EXPECT_TRUE(fs.writes.empty());

  fs.Dir().Put("tracing/events/sched/sched_process_exec/id", "0\n");
  PerfProbe zero(PerfProbeTables::Process()[1], fs.System(), fs.Root(), true);
  EXPECT_EQ(zero.Prepare(), StatusCode::UnexpectedFailure);
}

std::string FormatWith(const std::string& fields) {
  return "name: x\nID: 1\nformat:\n\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n" + fields +
         "\nprint fmt: \"\"\n";
}

TEST(PerfProbeTest, FirstFieldOffsetLimits) {
  const struct {
    std::string format;
    int32_t status;
    int64_t offset;
  } cases[] = {
      {FormatWith("\tfield:u64 a;\toffset:8;\tsize:8;\tsigned:0;\n"), StatusCode::Success, 8},
      {FormatWith("\tfield:u64 a;\toffset:4096;\tsize:8;\tsigned:0;\n"), StatusCode::Success, 4096},
      {FormatWith("\tfield:u64 a;\toffset:4097;\tsize:8;\tsigned:0;\n"), StatusCode::InvalidParameter, -1},
      {FormatWith("\tfield:u64 a;\toffset:7;\tsize:8;\tsigned:0;\n"), StatusCode::InvalidParameter, -1},
      {FormatWith("\tfield:u64 a;\toffset:;\tsize:8;\tsigned:0;\n"), StatusCode::InvalidParameter, -1},
      {"format:\n\tfield:u64 a;\toffset:8;\tsize:8;\tsigned:0;\n", StatusCode::InvalidParameter, -1},
      {FormatWith("\tfield:u64 a;\toffset:8;\tsize:8;\tsigned:0;\n") + std::string(1 << 20, ' '),
       StatusCode::DataSizeIncorrect, -1},
  };
  for (const auto& c : cases) {
    int64_t offset = -1;
    EXPECT_EQ(ParseFirstFieldOffset(c.format, offset), c.status) << c.format.substr(0, 200);
    EXPECT_EQ(offset, c.offset);
  }
}

TEST(PerfProbeTest, ReturnKindsFromTheFormat) {
  const std::string head = "\tfield:unsigned long __probe_func;\toffset:8;\tsize:8;\tsigned:0;\n";
  const struct {
    std::string format;
    int32_t status;
    ReturnKind kind;
  } cases[] = {
      {FormatWith(head + "\tfield:u32 rv;\toffset:24;\tsize:4;\tsigned:0;\n"), StatusCode::Success, ReturnKind::U32},
      {FormatWith(head + "\tfield:s32 rv;\toffset:24;\tsize:4;\tsigned:1;\n"), StatusCode::Success, ReturnKind::S32},
      {FormatWith(head + "\tfield:u64 rv;\toffset:24;\tsize:8;\tsigned:0;\n"), StatusCode::Success, ReturnKind::U64},
      {FormatWith(head + "\tfield:s64 rv;\toffset:24;\tsize:8;\tsigned:1;\n"), StatusCode::Success, ReturnKind::S64},
      {FormatWith(head + "\tfield:u16 rv;\toffset:24;\tsize:2;\tsigned:0;\n"), StatusCode::InvalidParameter,
       ReturnKind::Unknown},
      {FormatWith(head + "\tfield:u64 rv;\toffset:24;\tsize:8;\tsigned:2;\n"), StatusCode::InvalidParameter,
       ReturnKind::Unknown},
      {"name: norvaneendpoint_TCP_CLOSE_RET_probe\n" + FormatWith(head), StatusCode::Success, ReturnKind::NoValue},
      {FormatWith(head), StatusCode::InvalidParameter, ReturnKind::Unknown},
  };
  for (const auto& c : cases) {
    ReturnKind kind = ReturnKind::Unknown;
    EXPECT_EQ(ParseReturnKind(c.format, kind), c.status) << c.format;
    EXPECT_EQ(kind, c.kind) << c.format;
  }
}

TEST(PerfProbeTest, ListingMatchesWholeLinesOnly) {
  const std::string ours = "p:kprobes/norvaneendpoint_X_probe sys_x a=%di:u32";
  EXPECT_TRUE(ListsDefinition("p:kprobes/other y\n" + ours + "\n", ours));
  EXPECT_TRUE(ListsDefinition("p:kprobes/norvaneendpoint_E_probe sys_execve\n",
                              "p:kprobes/norvaneendpoint_E_probe sys_execve "));
  EXPECT_FALSE(ListsDefinition(ours + " b=%si:u32\n", ours));
  EXPECT_FALSE(ListsDefinition("", ours));
}

TEST(PerfProbeTest, RecordViewStaysInsideTheRecord) {
  const uint8_t bytes[24] = {1, 0, 0, 0, 42, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 7, 0, 0, 0, 0, 0, 0, 0};
  const RawRecord record{bytes, sizeof(bytes), 8, ReturnKind::Entry};
  int32_t tid = 0;
  ASSERT_TRUE(record.ThreadId(tid));
  EXPECT_EQ(tid, 42);
  uint64_t word = 0;
  EXPECT_TRUE(record.Field(8, word));
  EXPECT_EQ(word, 7u);
  EXPECT_FALSE(record.Field(9, word));
  EXPECT_FALSE(record.Field(UINT64_MAX - 4, word));
  const RawRecord unread{bytes, sizeof(bytes), -1, ReturnKind::Entry};
  EXPECT_FALSE(unread.Field(0, word));
}

}  // namespace
