#include "PlexonWatcher.h"

#include "BpfWatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "Event.h"
#include "EventSources.h"
#include "EventTime.h"
#include "TtyIO.h"
#include "support/SinkCapture.h"

namespace {

// A queue event around one process record, with the records a kind needs.
class Built {
 public:
  explicit Built(uint64_t kinds, uint32_t pid = 4242) {
    process_.pid = pid;
    process_.ppid = 1;
    process_.uid = 10;
    process_.gid = 11;
    process_.euid = 12;
    process_.egid = 13;
    process_.sid = 20;
    process_.pgid = 21;
    process_.cap_permitted = 0x1;
    process_.time_boot = 5123456789ull;
    event_.events = kinds;
    event_.time = 6000000000ull;
    event_.process = &process_;
  }
  Built& Exe(const char* exe) {
    exe_ = exe;
    process_.exe = exe_.data();
    return *this;
  }
  Built& Cmdline(const std::string& bytes) {
    cmdline_ = bytes;
    process_.cmdline = cmdline_.data();
    process_.cmdline_len = cmdline_.size();
    return *this;
  }
  Built& Env(const std::string& bytes) {
    env_ = bytes;
    process_.env = env_.data();
    process_.env_len = env_.size();
    return *this;
  }
  Built& File(uint32_t op, const char* path, const char* old = nullptr) {
    path_ = path;
    file_.path = path_.data();
    if (old != nullptr) {
      old_ = old;
      file_.old_path = old_.data();
    }
    file_.op_mask = op;
    event_.file = &file_;
    return *this;
  }
  Built& Socket(uint32_t af, uint32_t conn) {
    socket_.local.af = af;
    socket_.remote.af = af;
    if (af == AF_INET6) {
      socket_.local.addr[15] = 1;
      socket_.remote.addr[15] = 2;
    } else {
      const uint32_t l = htonl(0x7f000001), r = htonl(0x0a000002);
      std::memcpy(socket_.local.addr, &l, 4);
      std::memcpy(socket_.remote.addr, &r, 4);
    }
    socket_.local.port = htons(40000);
    socket_.remote.port = htons(443);
    socket_.conn = conn;
    socket_.bytes_sent = 100;
    socket_.bytes_received = 50;
    event_.socket = &socket_;
    return *this;
  }
  plexon_event& Event() { return event_; }
  plexon_process& Process() { return process_; }

 private:
  plexon_event event_{};
  plexon_process process_{};
  plexon_file file_{};
  plexon_socket socket_{};
  std::string exe_, cmdline_, env_, path_, old_;
};

uint64_t Ticks(uint64_t sinceBoot) {
  uint64_t ticks = 0;
  EXPECT_TRUE(EventTime::BootToTicks(sinceBoot, ticks));
  return ticks;
}

class PlexonWatcherEvents : public ::testing::Test {
 protected:
  SinkCapture sink_;
};

TEST_F(PlexonWatcherEvents, ProcessKinds) {
  struct Case {
    const char* name;
    uint64_t kinds;
    uint32_t idChange;
    std::vector<uint32_t> opcodes;
  } cases[] = {
      {"fork", PLEXON_EVENT_FORK, 0, {9}},
      {"exec", PLEXON_EVENT_EXEC, 0, {5}},
      {"exec and exit together", PLEXON_EVENT_EXEC | PLEXON_EVENT_EXIT, 0, {5}},
      {"exit", PLEXON_EVENT_EXIT, 0, {2}},
      {"all id changes", PLEXON_EVENT_ID_CHANGE, 7, {6, 7, 8}},
      {"session only", PLEXON_EVENT_ID_CHANGE, 1, {8}},
      {"proctitle", PLEXON_EVENT_SETPROCTITLE, 0, {}},
      {"packet", PLEXON_EVENT_PACKET, 0, {}},
      {"tty without capture", PLEXON_EVENT_TTY, 0, {}},
  };
  for (const Case& c : cases) {
    SinkCapture::Clear();
    Built built(c.kinds);
    built.Event().id_change = c.idChange;
    PlexonWatcher::HandleEvent(built.Event());
    const auto events = SinkCapture::Events();
    ASSERT_EQ(events.size(), c.opcodes.size()) << c.name;
    for (size_t i = 0; i < events.size(); ++i) {
      auto process = std::dynamic_pointer_cast<ProcessEvent>(events[i]);
      ASSERT_TRUE(process) << c.name;
      EXPECT_EQ(process->GetOpcode(), c.opcodes[i]) << c.name;
      EXPECT_EQ(process->GetPid(), 4242) << c.name;
      EXPECT_EQ(process->CaptureSource, 2u) << c.name;
      EXPECT_EQ(process->GetSessionId(), 20u) << c.name;
      EXPECT_EQ(process->GetGroupLeaderPid(), 21u) << c.name;
      EXPECT_EQ(process->GetCapPermitted(), TextList{"CAP_CHOWN"}) << c.name;
      EXPECT_EQ(process->GetRuid(), 10u) << c.name;
      EXPECT_EQ(process->GetEgid(), 13u) << c.name;
      EXPECT_TRUE(process->HasPerformanceEntry()) << c.name;
    }
  }
}

// What the process wrote to its terminal is sent before the event that ends it.
TEST_F(PlexonWatcherEvents, TerminalOutputIsSentBeforeTheExit) {
  EventSources& sources = EventSources::Instance();
  sources.TtyIOBuffers.clear();
  sources.ttyIoMaxKbPerEvent = 512;
  sources.ttyIoMaxKbPerProcess = 512;
  sources.ttyIoEnabled = true;
  SinkCapture::Clear();
  const std::string text = "last words\n";
  ASSERT_EQ(AppendTtyIO(4242, 5000, 136, 3, text.data(), text.size(), 0, 24, 80),
            StatusCode::Success);
  ASSERT_TRUE(SinkCapture::Events().empty()) << "the output is held until the exit";
  Built built(PLEXON_EVENT_EXIT);
  PlexonWatcher::HandleEvent(built.Event());
  sources.ttyIoEnabled = false;
  sources.TtyIOBuffers.clear();
  std::vector<std::shared_ptr<ProcessEvent>> sent;
  for (const auto& event : SinkCapture::Events())
    if (auto process = std::dynamic_pointer_cast<ProcessEvent>(event)) sent.push_back(process);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->GetTtyWinsizeRows(), 24u) << "the terminal output first";
  EXPECT_EQ(sent[1]->GetOpcode(), 2u) << "then the exit";
}

TEST_F(PlexonWatcherEvents, ForkTimeAndParentExecFieldsAndExitCode) {
  const uint64_t tick = EventTime::ClockTickNs();
  Built fork(PLEXON_EVENT_FORK);
  fork.Process().ppid = 77;
  PlexonWatcher::HandleEvent(fork.Event());
  auto f = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GetParentPid(), 77u);
  EXPECT_EQ(f->GetTimestamp(), Ticks(5123456789ull - 5123456789ull % tick));

  SinkCapture::Clear();
  EventSources& sources = EventSources::Instance();
  {
    WriteLocked hold(sources.envVarNamesLock);
    sources.CaptureEnvVarNames = {"LANG"};
  }
  Built exec(PLEXON_EVENT_EXEC | PLEXON_EVENT_EXIT);
  exec.Exe("/usr/bin/sleep").Cmdline(std::string("sleep\0" "10\0", 9)).Env(std::string("LANG=C\0X=1\0", 11));
  exec.Process().flags = PLEXON_PROCESS_EXIT;
  exec.Process().exit_code = 3;
  PlexonWatcher::HandleEvent(exec.Event());
  {
    WriteLocked hold(sources.envVarNamesLock);
    sources.CaptureEnvVarNames.clear();
  }
  auto e = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetTimestamp(), Ticks(6000000000ull));
  EXPECT_EQ(e->GetArgs(), (TextList{"sleep", "10"}));
  EXPECT_EQ(e->GetArgsCount(), 2u);
  EXPECT_EQ(e->GetCommandLine(), "sleep 10");
  EXPECT_FALSE(e->HasCommandLineTruncated());
  EXPECT_EQ(e->GetProcessName(), "sleep");
  EXPECT_EQ(e->GetProcessPath().Text(), "/usr/bin/sleep");
  EXPECT_EQ(e->GetExitCode(), 3u);
  EXPECT_EQ(e->GetEnvironmentVariables(), TextList{"LANG=C"});
  EXPECT_FALSE(e->HasParentPid());

  // Without listed names no environment, whatever the record carries.
  SinkCapture::Clear();
  PlexonWatcher::HandleEvent(exec.Event());
  e = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->HasEnvironmentVariables());
}

TEST_F(PlexonWatcherEvents, CommandLineTruncatedAboveTheLimit) {
  for (const size_t length : {20479u, 20480u}) {
    SinkCapture::Clear();
    std::string bytes(length, 'a');
    bytes.back() = '\0';
    Built exec(PLEXON_EVENT_EXEC);
    exec.Cmdline(bytes);
    PlexonWatcher::HandleEvent(exec.Event());
    auto e = SinkCapture::Only<ProcessEvent>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->HasCommandLineTruncated(), length == 20480u) << length;
  }
}

TEST_F(PlexonWatcherEvents, FileOperations) {
  struct Case {
    const char* name;
    uint32_t op;
    const char* old;
    int opcode;  // -1: nothing
  } cases[] = {
      {"create", PLEXON_FILE_CREATE, nullptr, 0},
      {"create with an old path", PLEXON_FILE_CREATE | PLEXON_FILE_MOVE, "/t/was", 0},
      {"remove", PLEXON_FILE_REMOVE, nullptr, 2},
      {"move", PLEXON_FILE_MOVE, "/t/was", 3},
      {"modify alone", PLEXON_FILE_MODIFY, nullptr, -1},
  };
  for (const Case& c : cases) {
    SinkCapture::Clear();
    Built built(PLEXON_EVENT_FILE);
    built.File(c.op, "/t/is.txt", c.old);
    PlexonWatcher::HandleEvent(built.Event());
    if (c.opcode < 0) {
      EXPECT_TRUE(SinkCapture::Events().empty()) << c.name;
      continue;
    }
    auto file = SinkCapture::Only<FileEvent>();
    ASSERT_TRUE(file) << c.name;
    EXPECT_EQ(file->GetOpcode(), static_cast<uint32_t>(c.opcode)) << c.name;
    EXPECT_EQ(file->GetFilePath().Text(), "/t/is.txt") << c.name;
    EXPECT_EQ(file->GetFileName(), "is.txt") << c.name;
    EXPECT_EQ(file->HasOldFilePath(), c.old != nullptr) << c.name;
    if (c.old != nullptr) {
      EXPECT_EQ(file->GetOldFileName(), "was") << c.name;
    }
    EXPECT_EQ(file->GetPid(), 4242) << c.name;
  }
}

TEST_F(PlexonWatcherEvents, Connections) {
  struct Case {
    const char* name;
    uint64_t kind;
    uint32_t af, conn, opcode;
    const char* local;
    bool bytes;
  } cases[] = {
      {"v4 connect", PLEXON_EVENT_SOCK_CONN_ESTABLISHED, AF_INET, PLEXON_CONN_CONNECT, 12, "127.0.0.1", false},
      {"v4 accepted", PLEXON_EVENT_SOCK_CONN_ESTABLISHED, AF_INET, PLEXON_CONN_ACCEPTED, 15, "127.0.0.1", false},
      {"v4 closed", PLEXON_EVENT_SOCK_CONN_CLOSED, AF_INET, PLEXON_CONN_CLOSED, 13, "127.0.0.1", true},
      {"v6 accepted", PLEXON_EVENT_SOCK_CONN_ESTABLISHED, AF_INET6, PLEXON_CONN_ACCEPTED, 57, "::1", false},
      {"v6 connect", PLEXON_EVENT_SOCK_CONN_ESTABLISHED, AF_INET6, PLEXON_CONN_CONNECT, 55, "::1", false},
      {"v6 closed", PLEXON_EVENT_SOCK_CONN_CLOSED, AF_INET6, PLEXON_CONN_CLOSED, 56, "::1", true},
  };
  for (const Case& c : cases) {
    SinkCapture::Clear();
    Built built(c.kind);
    built.Socket(c.af, c.conn);
    PlexonWatcher::HandleEvent(built.Event());
    auto net = SinkCapture::Only<NetworkEvent>();
    ASSERT_TRUE(net) << c.name;
    EXPECT_EQ(net->GetOpcode(), c.opcode) << c.name;
    EXPECT_EQ(net->GetSourceAddress(), c.local) << c.name;
    EXPECT_EQ(net->GetSourcePort(), 40000u) << c.name;
    EXPECT_EQ(net->GetDestinationPort(), 443u) << c.name;
    EXPECT_EQ(net->GetNetworkTransport(), "tcp") << c.name;
    EXPECT_EQ(net->HasTotalOutBytes(), c.bytes) << c.name;
    if (c.bytes) {
      EXPECT_EQ(net->GetSourceBytes(), 100u);
      EXPECT_EQ(net->GetDestinationBytes(), 50u);
    }
  }
}

TEST_F(PlexonWatcherEvents, OwnProcessAndMissingRecords) {
  const auto self = static_cast<uint32_t>(EventTime::OwnPid());
  Built own(PLEXON_EVENT_EXEC, self);
  PlexonWatcher::HandleEvent(own.Event());
  EXPECT_EQ(SinkCapture::Events().size(), 1u) << "an exec of the agent is reported";
  for (uint64_t kind : {uint64_t{PLEXON_EVENT_FILE}, uint64_t{PLEXON_EVENT_SOCK_CONN_CLOSED},
                        uint64_t{PLEXON_EVENT_ID_CHANGE}}) {
    SinkCapture::Clear();
    Built built(kind, self);
    built.File(PLEXON_FILE_CREATE, "/t/x").Socket(AF_INET, PLEXON_CONN_CLOSED);
    built.Event().id_change = 7;
    PlexonWatcher::HandleEvent(built.Event());
    EXPECT_TRUE(SinkCapture::Events().empty()) << kind;
  }
  for (uint64_t kind : {uint64_t{PLEXON_EVENT_FILE}, uint64_t{PLEXON_EVENT_SOCK_CONN_CLOSED},
                        uint64_t{PLEXON_EVENT_SHM}, uint64_t{PLEXON_EVENT_MODULE_LOAD}}) {
    SinkCapture::Clear();
    Built built(kind);
    PlexonWatcher::HandleEvent(built.Event());
    EXPECT_TRUE(SinkCapture::Events().empty()) << kind;
  }
  SinkCapture::Clear();
  Built orphan(PLEXON_EVENT_EXEC);
  orphan.Event().process = nullptr;
  PlexonWatcher::HandleEvent(orphan.Event());
  EXPECT_TRUE(SinkCapture::Events().empty());
}

TEST_F(PlexonWatcherEvents, DiagnosticKinds) {
  plexon_shm memfd{};
  memfd.kind = 3;
  memfd.flags = 0x11;
  char name[] = "mem";
  memfd.path = name;
  Built shm(PLEXON_EVENT_SHM);
  shm.Event().shm = &memfd;
  PlexonWatcher::HandleEvent(shm.Event());
  auto m = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetOpcode(), 14u);
  EXPECT_TRUE(m->GetDiagnostic());
  EXPECT_TRUE(m->GetMemfdFlagExec());
  EXPECT_FALSE(m->GetMemfdFlagHugetlb());
  EXPECT_EQ(m->GetMemfdName(), "mem");

  SinkCapture::Clear();
  Built ptrace(PLEXON_EVENT_PTRACE);
  ptrace.Event().ptrace_pid = 99;
  ptrace.Event().ptrace_request = 16;
  PlexonWatcher::HandleEvent(ptrace.Event());
  auto p = SinkCapture::Only<ProcessEvent>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetOpcode(), 16u);
  EXPECT_EQ(p->GetPtraceChildPid(), 99u);
  EXPECT_EQ(p->GetPtraceRequest(), 16u);
}

TEST(PlexonWatcherQueue, AttributesByRequest) {
  struct Case {
    uint32_t requested;
    int32_t plexon, bypass;  // flags beyond the defaults' back end
  } cases[] = {
      {0x8, 0x18 | 0x400, 0x80 | 0x400},
      {0x8 | 0x2000000, 0x18 | 0x1e00, 0x80 | 0x1e00},
      {0xe, 0x18 | 0x400 | 0x20 | 0x100, 0x80 | 0x400 | 0x20 | 0x100},
  };
  for (const Case& c : cases) {
    plexon_queue_attr attr;
    PlexonWatcher::QueueAttributes(c.requested, attr);
    EXPECT_EQ(attr.flags & ~PLEXON_QF_EBPF, c.plexon) << c.requested;
    EXPECT_TRUE(attr.flags & PLEXON_QF_EBPF);
    BpfWatcher::QueueAttributes(c.requested, attr);
    EXPECT_EQ(attr.flags & ~PLEXON_QF_EBPF, c.bypass) << c.requested;
  }
}

}  // namespace
