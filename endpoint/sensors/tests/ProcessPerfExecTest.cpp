#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Event.h"
#include "EventSources.h"
#include "FdTracker.h"
#include "ProcessPerfWatcher.h"
#include "support/ProbeRecordStream.h"

namespace {

namespace P = ProcessPerfWatcher;

constexpr int32_t kExecPid = 0x70001000;

// The 2400 bytes behind argv as start_thread's three probes read them: the strings, then
// bytes of whatever follows (never NUL, so reading past argc would show).
std::vector<char> ExecArgumentBytes(const std::vector<std::string>& argv) {
  std::vector<char> bytes;
  for (const auto& a : argv) {
    bytes.insert(bytes.end(), a.begin(), a.end());
    bytes.push_back('\0');
  }
  bytes.resize(std::max<size_t>(bytes.size(), 2400), 'Z');
  return bytes;
}

// entry, the three argument chunks (0, 1, 2), the tracepoint, then the return.
struct ExecStream {
  ProbeRecordStream stream;
  int32_t pid;
  int32_t entryTid;

  ExecStream(int32_t p, int32_t tid) : pid(p), entryTid(tid) {}

  void Entry(int32_t dirFd = -100, bool at = false) {
    if (at) {
      stream.Send(P::OnExecveatEntry, pid, ProbeRecord(entryTid).S32(dirFd));
    } else {
      stream.Send(P::OnExecveEntry, pid, ProbeRecord(entryTid));
    }
  }
  void Arguments(const std::vector<char>& bytes, uint64_t argc) {
    stream.Send(P::OnArgumentChunk0, pid, ProbeRecord(entryTid).U64(argc).Bytes(bytes.data(), 800));
    stream.Send(P::OnArgumentChunk1, pid, ProbeRecord(entryTid).Bytes(bytes.data() + 800, 800));
    stream.Send(P::OnArgumentChunk2, pid, ProbeRecord(entryTid).Bytes(bytes.data() + 1600, 800));
  }
  // The tracepoint as the kernel writes it: from the thread that now has the process's id.
  void Tracepoint(const std::string& filename, int32_t tid, int32_t oldPid) {
    stream.Send(P::OnExecTracepoint, pid, ProbeRecord(tid, false).Str(filename).S32(pid).S32(oldPid));
  }
  void Return(int32_t tid, int64_t value) { stream.SendReturn(P::OnExecReturn, pid, tid, value); }
};

TEST(ProcessPerfExecTest, ArgumentsAreAssembledFromTheThreeChunks) {
  const std::string long749(749, 'a');
  const struct {
    const char* what;
    std::vector<std::string> argv;
    uint64_t argc;
    std::vector<std::string> args;
    uint32_t count;
    bool truncated;
  } cases[] = {
      {"ls -l /tmp", {"/bin/ls", "-l", "/tmp"}, 3, {"/bin/ls", "-l", "/tmp"}, 3, false},
      {"argc 0", {}, 0, {}, 0, false},
      {"one argument across the first chunk border",
       {std::string(790, 'x'), std::string(20, 'y'), "z"}, 3,
       {std::string(790, 'x'), std::string(20, 'y'), "z"}, 3, false},
      {"an argument ending at the chunk's last byte", {std::string(799, 'p'), "q"}, 2,
       {std::string(799, 'p'), "q"}, 2, false},
      {"3000 bytes are cut at 2400", {long749, long749, long749, long749}, 4,
       {long749, long749, long749, std::string(150, 'a')}, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecStream exec(kExecPid, kExecPid);
    ASSERT_TRUE(exec.stream.Ready());
    FdTracker::TrackPath(kExecPid, -100, -100, "/home/u", true);
    exec.Entry();
    exec.Arguments(ExecArgumentBytes(c.argv), c.argc);
    exec.Tracepoint("./bin/run", kExecPid, kExecPid);
    EXPECT_TRUE(SinkCapture::Events().empty());
    exec.Return(kExecPid, 0);
    const auto event = SinkCapture::Only<ProcessEvent>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetOpcode(), 5u);
    EXPECT_EQ(event->GetCommandLine(), "<unknown>");
    EXPECT_EQ(event->GetArgs(), c.args);
    EXPECT_EQ(event->GetArgsCount(), c.count);
    EXPECT_EQ(event->HasCommandLineTruncated() && event->GetCommandLineTruncated(), c.truncated);
    EXPECT_EQ(event->GetProcessPath().Text(), "/home/u/bin/run");
    EXPECT_EQ(event->GetWorkingDirectory().Text(), "/home/u");
    FdTracker::DropOnExit(kExecPid);
  }
}

TEST(ProcessPerfExecTest, OnlyAnExecThatStartedTheProgramIsReported) {
  const int32_t other = kExecPid + 7;
  const struct {
    const char* what;
    bool at;
    bool tracepoint;
    const char* filename;
    int32_t entryTid;
    int32_t returnTid;
    int64_t value;
    const char* path;  // nullptr: no event
  } cases[] = {
      {"no such file: no tracepoint, return -2", false, false, "", kExecPid, kExecPid, -2, nullptr},
      {"execveat of the descriptor itself", true, true, "", kExecPid, kExecPid, 0, "/opt/tool"},
      {"execveat relative to a descriptor", true, true, "bin/x", kExecPid, kExecPid, 0,
       "/opt/tool/bin/x"},
      {"entered on another thread", false, true, "/bin/true", other, kExecPid, 0, "/bin/true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExecStream exec(kExecPid, c.entryTid);
    ASSERT_TRUE(exec.stream.Ready());
    FdTracker::TrackPath(kExecPid, 5, -100, "/opt/tool", true);
    exec.Entry(5, c.at);
    exec.Arguments(ExecArgumentBytes({"x"}), 1);
    if (c.tracepoint) exec.Tracepoint(c.filename, kExecPid, c.entryTid);
    exec.Return(c.returnTid, c.value);
    const auto events = SinkCapture::Events();
    if (c.path == nullptr) {
      EXPECT_TRUE(events.empty());
    } else {
      const auto event = SinkCapture::Only<ProcessEvent>();
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->GetProcessPath().Text(), c.path);
      EXPECT_EQ(event->GetArgs(), std::vector<std::string>{"x"});
    }
    // The return took the entry out, whatever it decided.
    EXPECT_FALSE(P::ExecTable().Contains(c.entryTid));
    EXPECT_FALSE(P::ExecTable().Contains(kExecPid));
    FdTracker::DropOnExit(kExecPid);
  }
}

TEST(ProcessPerfExecTest, RecordsWithoutAPendingExecOrTooShortChangeNothing) {
  ProbeRecordStream stream;
  ASSERT_TRUE(stream.Ready());
  const std::vector<char> bytes = ExecArgumentBytes({"a"});
  // Chunks and a tracepoint with no exec parked.
  stream.Send(P::OnArgumentChunk0, kExecPid, ProbeRecord(kExecPid).U64(1).Bytes(bytes.data(), 800));
  stream.Send(P::OnExecTracepoint, kExecPid, ProbeRecord(kExecPid, false).Str("/bin/a").S32(kExecPid).S32(kExecPid));
  EXPECT_FALSE(P::ExecTable().Contains(kExecPid));
  // An entry, then a chunk one byte short of its 800 bytes.
  stream.Send(P::OnExecveEntry, kExecPid, ProbeRecord(kExecPid));
  stream.Send(P::OnArgumentChunk1, kExecPid, ProbeRecord(kExecPid).Bytes(bytes.data(), 799));
  stream.Send(P::OnArgumentChunk0, kExecPid, ProbeRecord(kExecPid).U64(1).Bytes(bytes.data(), 799));
  std::shared_ptr<Event> parked;
  ASSERT_TRUE(P::ExecTable().Get(kExecPid, parked));
  EXPECT_FALSE(std::static_pointer_cast<ProcessEvent>(parked)->HasArgs());
  P::ClearOnStop();
  EXPECT_FALSE(P::ExecTable().Contains(kExecPid));
  EXPECT_TRUE(SinkCapture::Events().empty());
}

// 160 bytes of struct cred with the ids and masks at the layout's offsets.
std::vector<uint8_t> CredBytes(const P::CredentialLayout& l, uint32_t ruid, uint32_t rgid,
                               uint32_t euid, uint32_t egid, uint64_t permitted, uint64_t effective) {
  std::vector<uint8_t> cred(160, 0xee);
  memcpy(cred.data() + l.ruid, &ruid, 4);
  memcpy(cred.data() + l.rgid, &rgid, 4);
  memcpy(cred.data() + l.euid, &euid, 4);
  memcpy(cred.data() + l.egid, &egid, 4);
  memcpy(cred.data() + l.permitted, &permitted, 8);
  memcpy(cred.data() + l.effective, &effective, 8);
  return cred;
}

TEST(ProcessPerfExecTest, CredentialLayoutFollowsTheKernelFacts) {
  const struct {
    int32_t uid, capInheritable;
    bool legacy, oldCaps;
    uint32_t ruid, permitted, effective;
  } cases[] = {
      {4, 40, false, false, 4, 48, 56},   // base
      {8, 48, false, false, 8, 56, 64},   // shifted
      {8, 44, false, true, 8, 52, 60},    // shifted, old capability set
      {8, 44, false, false, 4, 48, 56},   // 44 needs the old capability set
      {-1, -1, true, false, 8, 56, 64},   // legacy release without type information
      {-1, -1, false, false, 4, 48, 56},
      {8, 48, true, false, 8, 56, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + "/" + std::to_string(c.capInheritable));
    const auto l = P::ChooseCredentialLayout(c.uid, c.capInheritable, c.legacy, c.oldCaps);
    EXPECT_EQ(l.ruid, c.ruid);
    EXPECT_EQ(l.rgid, c.ruid + 4);
    EXPECT_EQ(l.euid, c.ruid + 16);
    EXPECT_EQ(l.egid, c.ruid + 20);
    EXPECT_EQ(l.permitted, c.permitted);
    EXPECT_EQ(l.effective, c.effective);
  }
}

TEST(ProcessPerfExecTest, CommittedCredentialsReachTheExecAndIdChanges) {
  for (const bool shifted : {false, true}) {
    SCOPED_TRACE(shifted ? "shifted layout" : "base layout");
    const auto layout = shifted ? P::ChooseCredentialLayout(8, 48, false, false) : P::CredentialLayout{};
    P::SetCredentialLayout(layout);
    // A set-user-id exec: the program runs with effective user 0.
    ExecStream exec(kExecPid, kExecPid);
    ASSERT_TRUE(exec.stream.Ready());
    exec.Entry();
    exec.Arguments(ExecArgumentBytes({"su"}), 1);
    const auto cred = CredBytes(layout, 1000, 100, 0, 100, 0x3, 0x1);
    exec.stream.Send(P::OnCommitCreds, kExecPid, ProbeRecord(kExecPid).Bytes(cred.data(), cred.size()));
    exec.stream.SendReturn(P::OnCommitCredsReturn, kExecPid, kExecPid, 0);
    exec.Tracepoint("/bin/su", kExecPid, kExecPid);
    exec.Return(kExecPid, 0);
    const auto event = SinkCapture::Only<ProcessEvent>();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetRuid(), 1000u);
    EXPECT_EQ(event->GetEuid(), 0u);
    EXPECT_EQ(event->GetRgid(), 100u);
    EXPECT_EQ(event->GetEgid(), 100u);
    EXPECT_EQ(event->GetCapPermitted(), (std::vector<std::string>{"CAP_CHOWN", "CAP_DAC_OVERRIDE"}));
    EXPECT_EQ(event->GetCapEffective(), std::vector<std::string>{"CAP_CHOWN"});
  }
  P::SetCredentialLayout(P::CredentialLayout{});

  const struct {
    int32_t which;
    uint32_t opcode;  // 0: no event
  } changes[] = {{4, 6}, {64, 7}, {2, 0}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.which);
    ProbeRecordStream stream;
    ASSERT_TRUE(stream.Ready());
    const auto cred = CredBytes(P::CredentialLayout{}, 1000, 0, 1000, 0, 0, 0);
    stream.Send(P::OnCommitCreds, kExecPid, ProbeRecord(kExecPid).Bytes(cred.data(), cred.size()));
    stream.Send(P::OnIdChange, kExecPid, ProbeRecord(kExecPid).S32(c.which));
    const auto events = SinkCapture::Events();
    if (c.opcode == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      const auto event = SinkCapture::Only<ProcessEvent>();
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(event->GetOpcode(), c.opcode);
      EXPECT_EQ(event->GetRuid(), 1000u);
      EXPECT_EQ(event->GetEuid(), 1000u);
      EXPECT_EQ(event->GetRgid(), 0u);
      EXPECT_EQ(event->GetEgid(), 0u);
      EXPECT_EQ(event->GetPid(), kExecPid);
    }
    // Once commit_creds returns, an id change finds nothing to report.
    stream.SendReturn(P::OnCommitCredsReturn, kExecPid, kExecPid, 0);
    SinkCapture::Clear();
    stream.Send(P::OnIdChange, kExecPid, ProbeRecord(kExecPid).S32(4));
    EXPECT_TRUE(SinkCapture::Events().empty());
  }
}

}  // namespace
