// Ring-buffer records of the probe programs turned into events, built byte for byte here and fed
// to the back end's converter over a queue on the test back end.
#include "PlexonTestQueue.h"
#include "be_ebpf.h"

#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

using plexon_test::kMs;

constexpr uint64_t kTs = 5000 * kMs;

struct Field {
  uint32_t type;
  std::string data;
};

std::string Str(const char *s) {
  return std::string(s, strlen(s) + 1);
}

// FIXED with its variable area appended; the area's start is the last 12 bytes of FIXED.
template <typename Rec>
std::vector<unsigned char> Build(Rec fixed, const std::vector<Field> &fields) {
  std::string area;
  for (const Field &f : fields) {
    ebpf_varlen_field h{f.type, static_cast<uint32_t>(f.data.size())};
    area.append(reinterpret_cast<const char *>(&h), sizeof(h));
    area += f.data;
  }
  ebpf_varlen_fields_start vl{static_cast<uint32_t>(fields.size()), area.size()};
  std::vector<unsigned char> out(sizeof(fixed));
  memcpy(out.data(), &fixed, sizeof(fixed));
  memcpy(out.data() + sizeof(fixed) - sizeof(vl), &vl, sizeof(vl));
  out.insert(out.end(), area.begin(), area.end());
  return out;
}

template <typename Rec>
std::vector<unsigned char> Plain(const Rec &fixed) {
  std::vector<unsigned char> out(sizeof(fixed));
  memcpy(out.data(), &fixed, sizeof(fixed));
  return out;
}

ebpf_pid_info Pids(uint32_t tgid, uint32_t ppid) {
  ebpf_pid_info p{};
  p.start_time_ns = 1234;
  p.tid = tgid;
  p.tgid = tgid;
  p.ppid = ppid;
  p.pgid = tgid;
  p.sid = ppid;
  return p;
}

class EbpfRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.max_env = 8;
    attr.hold_time = 10;
    ASSERT_EQ(plexon_test_queue_open(&q_, &attr), 0);
  }
  void TearDown() override { plexon_queue_close(&q_); }

  void Feed(std::vector<unsigned char> rec) {
    EXPECT_EQ(ebpf_events_to_raw(&q_, rec.data(), rec.size()), 0);
  }
  plexon_event *Next() {
    plexon_test_backend_set_time(&q_, kTs + 2000 * kMs);
    return plexon_queue_get_event1(&q_);
  }

  plexon_queue q_{};
};

TEST_F(EbpfRecords, ExecFillsTheProcess) {
  ebpf_process_exec_event e{};
  e.hdr = {kTs, EBPF_EVENT_PROCESS_EXEC};
  e.pids = Pids(4242, 4000);
  e.creds = {1000, 1001, 0, 1003, 1004, 1005, 0xff, 0x3};
  e.ctty.major = 136;
  e.ctty.minor = 3;
  memcpy(e.comm, "true", 5);
  e.ns.mnt_inonum = 77;
  Feed(Build(e, {{EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH, Str("/user.slice")},
                 {EBPF_VL_FIELD_ARGV, std::string("/bin/true\0-a\0b c\0", 18)},
                 {EBPF_VL_FIELD_ENV, std::string("HOME=/root\0PATH=/bin\0", 21)},
                 {EBPF_VL_FIELD_CWD, Str("/work")},
                 {EBPF_VL_FIELD_FILENAME, Str("/usr/bin/true")}}));
  plexon_event *ev = Next();
  ASSERT_NE(ev, nullptr);
  EXPECT_TRUE(ev->events & PLEXON_EVENT_EXEC);
  plexon_process *p = ev->process;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pid, 4242u);
  EXPECT_EQ(p->ppid, 4000u);
  EXPECT_STREQ(p->exe, "/usr/bin/true");
  EXPECT_EQ(std::string(p->cmdline, p->cmdline_len), std::string("/bin/true\0-a\0b c\0", 18));
  EXPECT_STREQ(p->cwd, "/work");
  EXPECT_STREQ(p->cgroup, "/user.slice");
  ASSERT_NE(p->env, nullptr);
  EXPECT_EQ(p->env_len, 8u) << "cut to max_env";
  EXPECT_EQ(p->env[7], '\0');
  EXPECT_EQ(p->uid, 1000u);
  EXPECT_EQ(p->euid, 0u);
  EXPECT_EQ(p->suid, 1004u);
  EXPECT_EQ(p->cap_permitted, 0xffu);
  EXPECT_EQ(p->cap_effective, 0x3u);
  EXPECT_EQ(p->tty_major, 136u);
  EXPECT_EQ(p->mnt_inonum, 77u);
  EXPECT_STREQ(p->comm, "true");
}

TEST_F(EbpfRecords, ForkTakesTheChildAndExitItsCode) {
  ebpf_process_fork_event f{};
  f.hdr = {kTs, EBPF_EVENT_PROCESS_FORK};
  f.parent_pids = Pids(10, 1);
  f.child_pids = Pids(11, 10);
  Feed(Build(f, {{EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH, Str("")}, {EBPF_VL_FIELD_CWD, Str("/")}}));
  ebpf_process_exit_event x{};
  x.hdr = {kTs + 1, EBPF_EVENT_PROCESS_EXIT};
  x.pids = Pids(11, 10);
  x.exit_code = 3;
  Feed(Build(x, {{EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH, Str("/")}}));
  plexon_event *ev = Next();
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev->process, nullptr);
  EXPECT_EQ(ev->process->pid, 11u);
  EXPECT_EQ(ev->process->ppid, 10u);
  EXPECT_EQ(ev->events & (PLEXON_EVENT_FORK | PLEXON_EVENT_EXIT),
            static_cast<uint64_t>(PLEXON_EVENT_FORK | PLEXON_EVENT_EXIT));
  EXPECT_EQ(ev->process->exit_code, 3);
}

TEST_F(EbpfRecords, FileRecords) {
  struct Case {
    const char *name;
    uint64_t type;
    uint32_t change_type;
    std::vector<Field> fields;
    bool made;
    uint32_t op, change;
    const char *path, *old_path, *sym;
  };
  const Case cases[] = {
      {"create", EBPF_EVENT_FILE_CREATE, 0,
       {{EBPF_VL_FIELD_SYMLINK_TARGET_PATH, Str("")},
        {EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH, Str("/")},
        {EBPF_VL_FIELD_PATH, Str("/tmp/a")}},
       true, PLEXON_FILE_CREATE, 0, "/tmp/a", nullptr, nullptr},
      {"rename", EBPF_EVENT_FILE_RENAME, 0,
       {{EBPF_VL_FIELD_OLD_PATH, Str("/tmp/a")},
        {EBPF_VL_FIELD_NEW_PATH, Str("/tmp/b")},
        {EBPF_VL_FIELD_SYMLINK_TARGET_PATH, Str("/etc/x")},
        {EBPF_VL_FIELD_PIDS_SS_CGROUP_PATH, Str("/")}},
       true, PLEXON_FILE_MOVE, 0, "/tmp/b", "/tmp/a", "/etc/x"},
      {"delete", EBPF_EVENT_FILE_DELETE, 0, {{EBPF_VL_FIELD_PATH, Str("/tmp/b")}}, true,
       PLEXON_FILE_REMOVE, 0, "/tmp/b", nullptr, nullptr},
      {"owner", EBPF_EVENT_FILE_MODIFY, EBPF_FILE_CHANGE_TYPE_OWNER,
       {{EBPF_VL_FIELD_PATH, Str("/tmp/c")}}, true, PLEXON_FILE_MODIFY,
       PLEXON_FILE_CHANGE_OWNER, "/tmp/c", nullptr, nullptr},
      {"xattrs", EBPF_EVENT_FILE_MODIFY, EBPF_FILE_CHANGE_TYPE_XATTRS,
       {{EBPF_VL_FIELD_PATH, Str("/tmp/c")}}, true, PLEXON_FILE_MODIFY,
       PLEXON_FILE_CHANGE_XATTR, "/tmp/c", nullptr, nullptr},
      {"no path", EBPF_EVENT_FILE_CREATE, 0, {{EBPF_VL_FIELD_PATH, Str("")}}, false, 0, 0,
       nullptr, nullptr, nullptr},
      {"foreign field", EBPF_EVENT_FILE_CREATE, 0,
       {{EBPF_VL_FIELD_PATH, Str("/tmp/a")}, {EBPF_VL_FIELD_ARGV, Str("x")}}, false, 0, 0,
       nullptr, nullptr, nullptr},
  };
  uint32_t pid = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> rec;
    if (c.type == EBPF_EVENT_FILE_MODIFY) {
      ebpf_file_modify_event m{};
      m.hdr = {kTs, c.type};
      m.pids = Pids(pid, 1);
      m.finfo.inode = 99;
      m.change_type = c.change_type;
      rec = Build(m, c.fields);
    } else {
      ebpf_file_create_event f{};
      f.hdr = {kTs, c.type};
      f.pids = Pids(pid, 1);
      f.finfo.inode = 99;
      f.finfo.mode = 0100644;
      rec = Build(f, c.fields);
    }
    pid++;
    Feed(rec);
    plexon_event *ev = Next();
    if (!c.made) {
      EXPECT_EQ(ev, nullptr);
      continue;
    }
    ASSERT_NE(ev, nullptr);
    ASSERT_NE(ev->file, nullptr);
    EXPECT_EQ(ev->file->op_mask, c.op);
    EXPECT_EQ(ev->file->change_mask, c.change);
    EXPECT_STREQ(ev->file->path, c.path);
    EXPECT_STREQ(ev->file->old_path, c.old_path);
    EXPECT_STREQ(ev->file->sym_target, c.sym);
    EXPECT_EQ(ev->file->inode, 99u);
  }
}

TEST_F(EbpfRecords, ConnectionRecords) {
  struct Case {
    uint64_t type;
    uint32_t family;
    bool made;
    uint32_t conn;
  };
  const Case cases[] = {
      {EBPF_EVENT_NETWORK_CONNECTION_ATTEMPTED, EBPF_NETWORK_EVENT_AF_INET, true,
       PLEXON_CONN_CONNECT},
      {EBPF_EVENT_NETWORK_CONNECTION_ACCEPTED, EBPF_NETWORK_EVENT_AF_INET6, true,
       PLEXON_CONN_ACCEPTED},
      {EBPF_EVENT_NETWORK_CONNECTION_CLOSED, EBPF_NETWORK_EVENT_AF_INET, true,
       PLEXON_CONN_CLOSED},
      {EBPF_EVENT_NETWORK_CONNECTION_ATTEMPTED, 3, false, 0},
  };
  uint16_t sport = 40000;
  for (const Case &c : cases) {
    SCOPED_TRACE(sport);
    ebpf_net_event n{};
    n.hdr = {kTs, c.type};
    n.pids = Pids(300, 1);
    n.net.transport = EBPF_NETWORK_EVENT_TRANSPORT_TCP;
    n.net.family = c.family;
    n.net.saddr[0] = 127;
    n.net.saddr[3] = 1;
    n.net.daddr[0] = 10;
    n.net.sport = sport++;
    n.net.dport = 8080;
    n.net.bytes_sent = 11;
    n.net.bytes_received = 22;
    Feed(Plain(n));
    plexon_event *ev = Next();
    if (!c.made) {
      EXPECT_EQ(ev, nullptr);
      continue;
    }
    ASSERT_NE(ev, nullptr);
    ASSERT_NE(ev->socket, nullptr);
    const plexon_socket *s = ev->socket;
    EXPECT_EQ(s->local.af, c.family == EBPF_NETWORK_EVENT_AF_INET ? AF_INET : AF_INET6);
    EXPECT_EQ(s->local.port, htons(n.net.sport));
    EXPECT_EQ(s->remote.port, htons(8080));
    EXPECT_EQ(s->local.addr[0], 127);
    EXPECT_EQ(s->remote.addr[0], 10);
    EXPECT_EQ(s->pid_origin, 300u);
    if (c.conn == PLEXON_CONN_CLOSED) {
      EXPECT_TRUE(ev->events & PLEXON_EVENT_SOCK_CONN_CLOSED);
      EXPECT_EQ(s->bytes_sent, 11u);
      EXPECT_EQ(s->bytes_received, 22u);
    } else {
      EXPECT_EQ(s->conn, c.conn);
    }
  }
}

TEST_F(EbpfRecords, BrokenAndSilentRecordsMakeNoEvent) {
  ebpf_process_exec_event e{};
  e.hdr = {kTs, EBPF_EVENT_PROCESS_EXEC};
  e.pids = Pids(500, 1);
  std::vector<unsigned char> overlong = Build(e, {{EBPF_VL_FIELD_FILENAME, Str("/bin/x")}});
  overlong.resize(overlong.size() - 3);
  Feed(overlong);

  std::vector<unsigned char> short_rec(sizeof(ebpf_process_exec_event) - 1);
  memcpy(short_rec.data(), &e, short_rec.size());
  Feed(short_rec);

  ebpf_file_create_event memfd{};
  memfd.hdr = {kTs, EBPF_EVENT_FILE_MEMFD_OPEN};
  memfd.pids = Pids(501, 1);
  Feed(Build(memfd, {{EBPF_VL_FIELD_PATH, Str("/memfd:x")}}));

  ebpf_process_tty_write_event tty{};
  tty.hdr = {kTs, EBPF_EVENT_PROCESS_TTY_WRITE};
  tty.pids = Pids(502, 1);
  Feed(Build(tty, {{EBPF_VL_FIELD_TTY_OUT, ""}}));

  ebpf_event_header unknown{kTs, 3};
  Feed(Plain(unknown));

  ebpf_process_exec_event nopid = e;
  nopid.pids.tgid = 0;
  Feed(Build(nopid, {{EBPF_VL_FIELD_FILENAME, Str("/bin/x")}}));
  EXPECT_EQ(Next(), nullptr);
}

TEST_F(EbpfRecords, DnsPacketIsCutTo2048Bytes) {
  std::vector<unsigned char> rec(sizeof(ebpf_dns_event) + 4096, 0xab);
  ebpf_dns_event d{};
  d.hdr = {kTs, EBPF_EVENT_NETWORK_DNS_PKT};
  d.tgid = 600;
  d.cap_len = 4096;
  d.orig_len = 5000;
  d.direction = EBPF_NETWORK_DIR_INGRESS;
  memcpy(rec.data(), &d, sizeof(d));
  Feed(rec);
  d.direction = 3;
  memcpy(rec.data(), &d, sizeof(d));
  Feed(rec);
  plexon_event *ev = Next();
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev->packet, nullptr);
  EXPECT_EQ(ev->packet->cap_len, 2048u);
  EXPECT_EQ(ev->packet->orig_len, 5000u);
  EXPECT_EQ(ev->packet->direction, static_cast<uint32_t>(EBPF_NETWORK_DIR_INGRESS));
  EXPECT_EQ(ev->packet->data[2047], 0xab);
  EXPECT_EQ(Next(), nullptr) << "a packet of no known direction is dropped";
}

TEST(EbpfOpen, RefusesAQueueWithoutTheEbpfFlag) {
  plexon_queue q;
  plexon_queue_init_null(&q);
  q.flags = PLEXON_QF_KPROBE;
  errno = 0;
  EXPECT_EQ(be_ebpf_open(&q), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(q.backend, nullptr);
}

TEST(EbpfSets, EveryNamedProgramIsInTheObject) {
  libbpf_set_print(nullptr);
  for (int set : {EBPF_SET_FENTRY, EBPF_SET_KPROBE, EBPF_SET_TRACEPOINT}) {
    char first[128] = "";
    EXPECT_EQ(ebpf_programs_missing(set, first, sizeof(first)), 0) << "set " << set << ": " << first;
  }
}

TEST(EbpfRingSize, GrowsWithCpusWithinBounds) {
  const std::pair<int, uint32_t> cases[] = {
      {1, 4u << 20}, {8, 4u << 20}, {16, 8u << 20}, {17, 16u << 20}, {256, 64u << 20}};
  for (auto [cpus, size] : cases)
    EXPECT_EQ(ebpf_ringbuf_size(cpus), size) << cpus << " cpus";
}

}  // namespace

// Bypass records are never converted: an exit must still forget its pid's trust.
TEST(EbpfBypassRecords, AnExitForgetsTheTrustOfItsPidOnly) {
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.flags |= PLEXON_QF_BYPASS;
  plexon_queue q{};
  ASSERT_EQ(plexon_test_queue_open(&q, &attr), 0);
  ASSERT_TRUE(q.flags & PLEXON_QF_BYPASS);
  ASSERT_EQ(plexon_queue_add_trusted_pid(&q, 4242), 0);
  ASSERT_EQ(plexon_queue_add_trusted_pid(&q, 4243), 0);

  ebpf_process_fork_event fork{};
  fork.hdr = {kTs, EBPF_EVENT_PROCESS_FORK};
  fork.parent_pids = Pids(1, 0);
  fork.child_pids = Pids(4243, 1);
  std::vector<unsigned char> forkRecord = Build(fork, {});
  EXPECT_EQ(ebpf_events_to_raw(&q, forkRecord.data(), forkRecord.size()), 0);
  EXPECT_TRUE(plexon_test_backend_is_trusted(&q, 4243)) << "only exits forget";

  ebpf_process_exit_event exit{};
  exit.hdr = {kTs, EBPF_EVENT_PROCESS_EXIT};
  exit.pids = Pids(4242, 1);
  std::vector<unsigned char> exitRecord = Build(exit, {});
  EXPECT_EQ(ebpf_events_to_raw(&q, exitRecord.data(), sizeof(exit) - 1), 0);
  EXPECT_TRUE(plexon_test_backend_is_trusted(&q, 4242)) << "a short record is not read";
  EXPECT_EQ(ebpf_events_to_raw(&q, exitRecord.data(), exitRecord.size()), 0);
  EXPECT_FALSE(plexon_test_backend_is_trusted(&q, 4242));
  EXPECT_TRUE(plexon_test_backend_is_trusted(&q, 4243));
  EXPECT_EQ(q.event.bypass, exitRecord.data()) << "the record is still handed out";
  plexon_queue_close(&q);
}
