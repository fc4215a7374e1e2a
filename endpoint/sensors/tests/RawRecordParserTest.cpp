#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "BpfWatcher.h"
#include "Event.h"
#include "EventSources.h"
#include "EventTime.h"
#include "RecordReader.h"
#include "ebpf_event_proto.h"
#include "support/SinkCapture.h"

namespace {

// The parser's offsets are those of the probes' packed records.
static_assert(sizeof(ebpf_process_fork_event) == 192);
static_assert(sizeof(ebpf_process_exec_event) == 172);
static_assert(sizeof(ebpf_process_exit_event) == 168);
static_assert(sizeof(ebpf_process_setsid_event) == 152);
static_assert(sizeof(ebpf_process_setuid_event) == 168);
static_assert(offsetof(ebpf_process_setgid_event, new_rgid) == 152);
static_assert(sizeof(ebpf_file_create_event) == 170);
static_assert(sizeof(ebpf_net_event) == 124);
static_assert(offsetof(ebpf_net_event, net) == 44);
static_assert(sizeof(ebpf_process_memfd_create_event) == 60);
static_assert(sizeof(ebpf_process_shmget_event) == 68);
static_assert(sizeof(ebpf_process_ptrace_event) == 72);
static_assert(sizeof(ebpf_process_load_module_event) == 64);

constexpr uint64_t kTs = 7000000000ull;

// A record of one kind: the fixed part zeroed, then fields put at their offsets and variable
// fields appended (their count kept in the 12 bytes before them).
class Writer {
 public:
  Writer(uint64_t type, size_t fixed, bool varFields = true)
      : bytes_(fixed), count_(varFields ? fixed - 12 : 0) {
    Put<uint64_t>(0, kTs);
    Put<uint64_t>(8, type);
  }
  template <class T>
  Writer& Put(size_t offset, T value) {
    std::memcpy(&bytes_[offset], &value, sizeof(value));
    return *this;
  }
  Writer& Pids(uint32_t tid, uint32_t tgid, size_t at = 16) {
    return Put<uint32_t>(at + 8, tid).Put<uint32_t>(at + 12, tgid);
  }
  Writer& Field(uint32_t type, const std::string& data) {
    const auto size = static_cast<uint32_t>(data.size());
    const size_t at = bytes_.size();
    bytes_.resize(at + 8 + size);
    Put<uint32_t>(at, type).Put<uint32_t>(at + 4, size);
    std::memcpy(&bytes_[at + 8], data.data(), size);
    uint32_t n = 0;
    std::memcpy(&n, &bytes_[count_], 4);
    return Put<uint32_t>(count_, n + 1);
  }
  static std::string Text(const std::string& s) { return std::string(s.data(), s.size() + 1); }
  Writer& Cut(size_t bytes) {
    bytes_.resize(bytes_.size() - bytes);
    return *this;
  }
  void Parse() const { BpfWatcher::ParseRawRecord(bytes_.data(), bytes_.size()); }
  // What the record says it holds when its last field claims more than is there.
  Writer& Overclaim(uint32_t extra) {
    uint32_t size = 0;
    std::memcpy(&size, &bytes_[last_size_at()], 4);
    return Put<uint32_t>(last_size_at(), size + extra);
  }

 private:
  size_t last_size_at() const {
    size_t at = count_ + 12, last = at;
    while (at + 8 <= bytes_.size()) {
      uint32_t size = 0;
      std::memcpy(&size, &bytes_[at + 4], 4);
      last = at + 4;
      at += 8 + size;
    }
    return last;
  }
  std::vector<unsigned char> bytes_;
  size_t count_;
};

uint64_t RawTicks(uint64_t sinceBoot) {
  uint64_t ticks = 0;
  EXPECT_TRUE(EventTime::BootToTicks(sinceBoot, ticks));
  return ticks;
}

class RawRecordParser : public ::testing::Test {
 protected:
  SinkCapture sink_;
};

TEST_F(RawRecordParser, ForkIsStampedWithTheChildsStartAtClockTickResolution) {
  const uint64_t tick = EventTime::ClockTickNs();
  Writer w(1, 192);
  w.Pids(11, 10, 16).Pids(21, 20, 44).Put<uint32_t>(44 + 20, 22).Put<uint32_t>(44 + 24, 23);
  w.Put<uint64_t>(44, 5123456789ull).Put<uint32_t>(72, 1).Put<uint32_t>(76, 2);
  w.Put<uint32_t>(80, 3).Put<uint32_t>(84, 4).Put<uint64_t>(72 + 24, 0x3).Put<uint64_t>(72 + 32, 0x1);
  w.Field(0, Writer::Text("/cwd")).Field(8, Writer::Text("/system.slice"));
  w.Parse();
  auto fork = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->GetOpcode(), 9u);
  EXPECT_EQ(fork->GetTimestamp(), RawTicks(5123456789ull - 5123456789ull % tick));
  EXPECT_EQ(fork->GetTid(), 21u);
  EXPECT_EQ(fork->GetPid(), 20);
  EXPECT_EQ(fork->GetParentPid(), 10u);
  EXPECT_EQ(fork->GetGroupLeaderPid(), 22u);
  EXPECT_EQ(fork->GetSessionId(), 23u);
  EXPECT_EQ(fork->GetRuid(), 1u);
  EXPECT_EQ(fork->GetEgid(), 4u);
  EXPECT_EQ(fork->GetCapPermitted(), (TextList{"CAP_CHOWN", "CAP_DAC_OVERRIDE"}));
  EXPECT_EQ(fork->GetCapEffective(), TextList{"CAP_CHOWN"});
  EXPECT_EQ(fork->CgroupPath, "/system.slice");
  EXPECT_EQ(fork->CaptureSource, 2u);
  EXPECT_FALSE(fork->HasWorkingDirectory());

  // An ARGV field ends the walk; what came before stays.
  SinkCapture::Clear();
  Writer argv(1, 192);
  argv.Pids(31, 30, 44).Field(1, Writer::Text("x")).Field(8, Writer::Text("/late"));
  argv.Parse();
  fork = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->GetPid(), 30);
  EXPECT_TRUE(fork->CgroupPath.empty());
}

TEST_F(RawRecordParser, ExecFieldsInTheProbesOrder) {
  EventSources& sources = EventSources::Instance();
  {
    WriteLocked hold(sources.envVarNamesLock);
    sources.CaptureEnvVarNames = {"HOME"};
  }
  Writer w(2, 172);
  w.Pids(41, 40).Put<uint32_t>(16 + 20, 42).Put<uint32_t>(16 + 24, 43).Put<uint32_t>(44, 1000);
  w.Field(8, Writer::Text("/user.slice"))
      .Field(1, std::string("/bin/echo\0a\0\0b\0", 15))
      .Field(2, std::string("PATH=/bin\0HOME=/root\0", 21))
      .Field(0, Writer::Text("/tmp"))
      .Field(3, Writer::Text("/usr/bin/echo"));
  w.Parse();
  {
    WriteLocked hold(sources.envVarNamesLock);
    sources.CaptureEnvVarNames.clear();
  }
  auto exec = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->GetOpcode(), 5u);
  EXPECT_EQ(exec->GetTimestamp(), RawTicks(kTs));
  EXPECT_EQ(exec->GetTid(), 41u);
  EXPECT_EQ(exec->GetPid(), 40);
  EXPECT_EQ(exec->GetGroupLeaderPid(), 42u);
  EXPECT_EQ(exec->GetSessionId(), 43u);
  EXPECT_EQ(exec->GetRuid(), 1000u);
  EXPECT_EQ(exec->CgroupPath, "/user.slice");
  EXPECT_EQ(exec->GetArgs(), (TextList{"/bin/echo", "a", "", "b"}));
  EXPECT_EQ(exec->GetArgsCount(), 4u);
  EXPECT_FALSE(exec->HasCommandLineTruncated());
  EXPECT_EQ(exec->GetEnvironmentVariables(), TextList{"HOME=/root"});
  EXPECT_EQ(exec->GetWorkingDirectory().Text(), "/tmp");
  EXPECT_EQ(exec->GetProcessPath().Text(), "/usr/bin/echo");
  EXPECT_EQ(exec->GetProcessName(), "echo");
  EXPECT_FALSE(exec->HasParentPid());
  EXPECT_FALSE(exec->HasCommandLine());
}

TEST_F(RawRecordParser, ExecArgumentsAtTheCutOffAndEnvironmentWithoutNames) {
  std::string args(20480, 'a');
  args[20479] = '\0';
  Writer w(2, 172);
  w.Field(1, args).Field(2, std::string("HOME=/root\0", 11));
  w.Parse();
  auto exec = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(exec);
  EXPECT_TRUE(exec->GetCommandLineTruncated());
  EXPECT_EQ(exec->GetArgsCount(), 1u);
  EXPECT_FALSE(exec->HasEnvironmentVariables());
}

TEST_F(RawRecordParser, ProcessKindsWithoutVariableFields) {
  struct Case {
    const char* name;
    uint64_t type;
    size_t fixed;
    std::vector<std::pair<size_t, uint32_t>> puts;
    uint32_t opcode;
    uint32_t ruid, euid, rgid, egid;
  } cases[] = {
      {"setuid", 16, 168, {{152, 1}, {156, 2}, {160, 3}, {164, 4}}, 6, 1, 2, 3, 4},
      {"setgid", 32, 168, {{152, 1}, {156, 2}, {160, 3}, {164, 4}}, 7, 3, 4, 1, 2},
      {"setsid", 8, 152, {{16 + 24, 9}}, 8, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SinkCapture::Clear();
    Writer w(c.type, c.fixed, false);
    w.Pids(51, 50);
    for (const auto& [offset, value] : c.puts) w.Put<uint32_t>(offset, value);
    w.Parse();
    auto event = SinkCapture::Only<ProcessEvent>();
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->GetOpcode(), c.opcode) << c.name;
    EXPECT_EQ(event->GetPid(), 50) << c.name;
    EXPECT_EQ(event->GetTid(), 51u) << c.name;
    if (c.type == 8) {
      EXPECT_EQ(event->GetSessionId(), 9u);
      EXPECT_FALSE(event->HasRuid());
      continue;
    }
    EXPECT_EQ(event->GetRuid(), c.ruid) << c.name;
    EXPECT_EQ(event->GetEuid(), c.euid) << c.name;
    EXPECT_EQ(event->GetRgid(), c.rgid) << c.name;
    EXPECT_EQ(event->GetEgid(), c.egid) << c.name;
  }
}

TEST_F(RawRecordParser, ExitAndDiagnosticKinds) {
  Writer exit(4, 168);
  exit.Pids(61, 60).Put<int32_t>(152, -1).Field(8, Writer::Text("/cg"));
  exit.Parse();
  auto end = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->GetOpcode(), 2u);
  EXPECT_EQ(end->GetExitCode(), 4294967295u);
  EXPECT_EQ(end->CgroupPath, "/cg");

  SinkCapture::Clear();
  Writer memfd(65536, 60);
  memfd.Pids(71, 70).Put<uint32_t>(44, 0x11).Field(3, Writer::Text("one")).Field(3, Writer::Text("two"));
  memfd.Parse();
  auto m = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetOpcode(), 14u);
  EXPECT_TRUE(m->GetDiagnostic());
  EXPECT_TRUE(m->GetMemfdFlagCloexec());
  EXPECT_TRUE(m->GetMemfdFlagExec());
  EXPECT_FALSE(m->GetMemfdFlagAllowSeal());
  EXPECT_FALSE(m->GetMemfdFlagHugetlb());
  EXPECT_FALSE(m->GetMemfdFlagNoexecSeal());
  EXPECT_EQ(m->GetMemfdName(), "two");
  EXPECT_TRUE(m->HasPerformanceEntry());

  SinkCapture::Clear();
  Writer shm(131072, 68, false);
  shm.Pids(81, 80).Put<int64_t>(44, 4294967301ll).Put<uint64_t>(52, 4096).Put<int64_t>(60, 0x3b6);
  shm.Parse();
  auto s = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetOpcode(), 15u);
  EXPECT_EQ(s->GetShmgetKey(), 5u);
  EXPECT_EQ(s->GetShmgetSize(), 4096u);
  EXPECT_EQ(s->GetShmgetFlags(), 0x3b6u);

  SinkCapture::Clear();
  Writer ptrace(262144, 72, false);
  ptrace.Pids(91, 90).Put<uint32_t>(44, 92).Put<int64_t>(48, 16).Put<uint64_t>(56, 7).Put<uint64_t>(64, 8);
  ptrace.Parse();
  auto p = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetOpcode(), 16u);
  EXPECT_EQ(p->GetPtraceChildPid(), 92u);
  EXPECT_EQ(p->GetPtraceRequest(), 16u);
  EXPECT_EQ(p->GetPtraceAddr(), 7u);
  EXPECT_EQ(p->GetPtraceData(), 8u);

  SinkCapture::Clear();
  Writer module(524288, 64);
  module.Pids(93, 94).Field(10, Writer::Text("1.0"));
  module.Parse();
  auto l = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->GetOpcode(), 17u);
  EXPECT_TRUE(l->GetDiagnostic());
}

TEST_F(RawRecordParser, FileKinds) {
  struct Case {
    const char* name;
    uint64_t type;
    std::vector<std::pair<uint32_t, std::string>> fields;
    uint32_t opcode;
    std::string path, name_, oldPath, oldName;
    bool pid, perf;
  } cases[] = {
      {"create", 256, {{8, "/cg"}, {4, "/t/a.txt"}}, 0, "/t/a.txt", "a.txt", "", "", true, true},
      {"delete", 128, {{9, "/x"}, {4, "/t/b"}}, 2, "/t/b", "b", "", "", true, true},
      {"rename, new path first", 512, {{6, "/t/new"}, {5, "/t/old"}}, 3, "/t/new", "new", "/t/old", "old", true, true},
      {"create with a CWD field", 256, {{0, "/cwd"}, {4, "/t/c"}}, 0, "", "", "", "", false, false},
      {"delete with a CWD field", 128, {{0, "/cwd"}}, 2, "", "", "", "", true, false},
  };
  for (const Case& c : cases) {
    SinkCapture::Clear();
    Writer w(c.type, 170);
    w.Pids(101, 100);
    for (const auto& [type, text] : c.fields) w.Field(type, Writer::Text(text));
    w.Parse();
    auto file = SinkCapture::Only<FileEvent>();
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(file->GetOpcode(), c.opcode) << c.name;
    EXPECT_EQ(file->HasFilePath() ? file->GetFilePath().Text() : "", c.path) << c.name;
    EXPECT_EQ(file->HasFileName() ? file->GetFileName() : "", c.name_) << c.name;
    EXPECT_EQ(file->HasOldFilePath() ? file->GetOldFilePath().Text() : "", c.oldPath) << c.name;
    EXPECT_EQ(file->HasOldFileName() ? file->GetOldFileName() : "", c.oldName) << c.name;
    EXPECT_EQ(file->HasPid(), c.pid) << c.name;
    EXPECT_EQ(file->HasPerformanceEntry(), c.perf) << c.name;
  }
}

Writer Connection(uint64_t type, uint32_t transport, uint32_t family) {
  Writer w(type, 124, false);
  w.Pids(111, 110).Put<uint32_t>(44, transport).Put<uint32_t>(48, family);
  w.Put<uint16_t>(84, 40000).Put<uint16_t>(86, 443);
  if (family == 1) {
    w.Put<uint32_t>(52, htonl(0x7f000001)).Put<uint32_t>(68, htonl(0x0a000002));
  } else {
    w.Put<uint8_t>(52 + 15, 1).Put<uint8_t>(68 + 15, 2);
  }
  return w;
}

TEST_F(RawRecordParser, ConnectionKinds) {
  struct Case {
    const char* name;
    uint64_t type;
    uint32_t transport, family;
    int32_t opcode;  // -1: no event
    const char* source;
    const char* destination;
  } cases[] = {
      {"attempted v4", 16384, 1, 1, 12, "127.0.0.1", "10.0.0.2"},
      {"accepted v4", 8192, 1, 1, 15, "127.0.0.1", "10.0.0.2"},
      {"closed v4", 32768, 1, 1, 13, "127.0.0.1", "10.0.0.2"},
      {"accepted v6", 8192, 1, 2, 57, "::1", "::2"},
      {"attempted v6", 16384, 1, 2, 55, "::1", "::2"},
      {"closed v6", 32768, 1, 2, 56, "::1", "::2"},
      {"udp", 16384, 2, 1, -1, "", ""},
      {"family 3", 16384, 1, 3, -1, "", ""},
  };
  for (const Case& c : cases) {
    SinkCapture::Clear();
    Writer w = Connection(c.type, c.transport, c.family);
    w.Put<uint64_t>(92, 100).Put<uint64_t>(100, 50);
    w.Parse();
    if (c.opcode < 0) {
      EXPECT_TRUE(SinkCapture::Events().empty()) << c.name;
      continue;
    }
    auto net = SinkCapture::Only<NetworkEvent>();
    ASSERT_TRUE(net) << c.name;
    EXPECT_EQ(net->GetOpcode(), static_cast<uint32_t>(c.opcode)) << c.name;
    EXPECT_EQ(net->GetPid(), 110) << c.name;
    EXPECT_EQ(net->GetSourcePort(), 40000u) << c.name;
    EXPECT_EQ(net->GetDestinationPort(), 443u) << c.name;
    EXPECT_EQ(net->GetNetworkTransport(), "tcp") << c.name;
    EXPECT_EQ(net->GetSourceAddress(), c.source) << c.name;
    EXPECT_EQ(net->GetSourceIpAddress(), c.source) << c.name;
    EXPECT_EQ(net->GetDestinationIpAddress(), c.destination) << c.name;
    const bool closed = c.type == 32768;
    EXPECT_EQ(net->HasTotalOutBytes(), closed) << c.name;
    if (closed) {
      EXPECT_EQ(net->GetTotalOutBytes(), 100u);
      EXPECT_EQ(net->GetSourceBytes(), 100u);
      EXPECT_EQ(net->GetTotalInBytes(), 50u);
      EXPECT_EQ(net->GetDestinationBytes(), 50u);
    }
  }
}

TEST_F(RawRecordParser, OwnProcessKeepsOnlyItsLifecycle) {
  const auto self = static_cast<uint32_t>(EventTime::OwnPid());
  struct Case {
    const char* name;
    uint64_t type;
    size_t fixed;
    size_t pids;
    bool event;
  } cases[] = {
      {"fork", 1, 192, 44, true},     {"exit", 4, 168, 16, true},
      {"exec", 2, 172, 16, true},     {"file", 256, 170, 16, false},
      {"setuid", 16, 168, 16, false}, {"tty", 64, 128, 16, false},
      {"network", 16384, 124, 16, false},
  };
  for (const Case& c : cases) {
    SinkCapture::Clear();
    Writer w(c.type, c.fixed, c.type != 16 && c.type != 16384);
    w.Pids(self, self, c.pids).Put<uint32_t>(44, 1).Put<uint32_t>(48, 1);
    w.Parse();
    EXPECT_EQ(SinkCapture::Events().size(), c.event ? 1u : 0u) << c.name;
  }
}

TEST_F(RawRecordParser, KindsThatGiveNothing) {
  for (uint64_t type : {0ull, 3ull, 64ull, 1024ull, 2048ull, 4096ull, 1048576ull, 2097152ull,
                        4194304ull}) {
    SinkCapture::Clear();
    Writer w(type, 200, false);
    w.Pids(5, 5);
    w.Parse();
    EXPECT_TRUE(SinkCapture::Events().empty()) << type;
  }
}

TEST_F(RawRecordParser, RecordsAndFieldsThatRunPastTheirEnd) {
  const uint64_t before = BpfWatcher::Truncated();
  struct Case {
    const char* name;
    Writer writer;
    bool event;
    uint64_t truncated;
  };
  std::vector<Case> cases;
  cases.push_back({"header cut", Writer(256, 170).Cut(163), false, 1});
  cases.push_back({"fixed part cut", Writer(16384, 124, false).Cut(1), false, 1});
  cases.push_back({"field claims more than is there",
                   Writer(256, 170).Field(4, Writer::Text("/t/a")).Overclaim(1), true, 1});
  cases.push_back({"field header cut", Writer(4, 168).Field(8, Writer::Text("/cg")).Cut(6), true, 1});
  cases.push_back({"text without its NUL", Writer(256, 170).Field(4, "/t/a"), true, 0});
  uint64_t expected = before;
  for (Case& c : cases) {
    SinkCapture::Clear();
    c.writer.Parse();
    expected += c.truncated;
    EXPECT_EQ(BpfWatcher::Truncated(), expected) << c.name;
    const auto events = SinkCapture::Events();
    ASSERT_EQ(events.size(), c.event ? 1u : 0u) << c.name;
    if (!c.event) continue;
    // A dropped field sets nothing; the walk ends there and the event still goes on.
    if (auto file = std::dynamic_pointer_cast<FileEvent>(events[0])) {
      EXPECT_FALSE(file->HasFilePath()) << c.name;
      EXPECT_FALSE(file->HasPid()) << c.name;
    } else {
      auto exit = std::dynamic_pointer_cast<ProcessEvent>(events[0]);
      ASSERT_TRUE(exit);
      EXPECT_TRUE(exit->CgroupPath.empty()) << c.name;
    }
  }
  // No record at all.
  BpfWatcher::ParseRawRecord(nullptr, 0);
  EXPECT_EQ(BpfWatcher::Truncated(), expected + 1);
}

}  // namespace
