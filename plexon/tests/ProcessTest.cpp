#include "PlexonTestQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace plexon_test {
namespace {

class NullQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    plexon_queue_init_null(&q_);
    q_.flags = PLEXON_QF_EBPF | PLEXON_QF_ENTRY_LEADER;
    q_.max_env = 4096;
  }
  void TearDown() override { plexon_queue_close(&q_); }

  plexon_process *Proc(uint32_t pid, uint32_t ppid, uint32_t sid, const char *exe,
                       uint32_t tty_major = 0, uint32_t tty_minor = 0) {
    plexon_process *p = process_cache_get(&q_, pid, 1);
    p->ppid = ppid;
    p->sid = sid;
    p->tty_major = tty_major;
    p->tty_minor = tty_minor;
    free(p->exe);
    p->exe = exe != nullptr ? strdup(exe) : nullptr;
    return p;
  }

  plexon_queue q_;
};

using EntryLeaderTest = NullQueue;

TEST_F(EntryLeaderTest, Rules) {
  struct Case {
    const char *name;
    // parent: pid 100, with this executable and a known leader (CONTAINER/50) unless unknown
    const char *parent_exe;
    bool parent_known;
    // the process: pid 200
    const char *exe;
    bool session_leader;
    uint32_t tty_major, tty_minor;
    int rc;
    uint32_t type, leader;
  } cases[] = {
      {"sshd child shell", "/usr/sbin/sshd", true, "/usr/bin/bash", true, 136, 3, 0,
       PLEXON_EL_SSHD, 200},
      {"sshd child sshd", "/usr/sbin/sshd", true, "/usr/sbin/sshd", true, 136, 3, 0,
       PLEXON_EL_CONTAINER, 50},
      {"ssm session", "/usr/bin/ssm-session-worker", true, "/usr/bin/bash", true, 136, 0, 0,
       PLEXON_EL_SSM, 200},
      {"ssm without a pty", "/usr/bin/ssm-session-worker", true, "/usr/bin/bash", true, 0, 0, 0,
       PLEXON_EL_CONTAINER, 50},
      {"runc under a shim", "/usr/bin/containerd-shim-runc-v2", true, "/usr/bin/runc", true, 0,
       0, 0, PLEXON_EL_CONTAINER, 50},
      {"shell under a shim", "/usr/bin/containerd-shim-runc-v2", true, "/bin/sh", true, 0, 0, 0,
       PLEXON_EL_CONTAINER, 200},
      {"shell under conmon", "/usr/bin/conmon", true, "/bin/sh", true, 0, 0, 0,
       PLEXON_EL_CONTAINER, 200},
      {"not a session leader", "/usr/sbin/sshd", true, "/usr/bin/bash", false, 136, 3, 0,
       PLEXON_EL_CONTAINER, 50},
      {"login on tty1", "/sbin/init", true, "/bin/login", true, 4, 1, 0, PLEXON_EL_TERM, 200},
      {"getty on tty1", "/sbin/init", true, "/sbin/agetty", true, 4, 1, 0, PLEXON_EL_CONTAINER,
       50},
      {"serial line", "/sbin/init", false, "/sbin/agetty", true, 4, 64, 0, PLEXON_EL_TERM, 200},
      {"serial line, no exe", "/sbin/init", false, nullptr, true, 4, 64, 0, PLEXON_EL_TERM, 200},
      {"unknown parent", "/usr/sbin/sshd", false, "/usr/bin/bash", true, 136, 3, -1,
       PLEXON_EL_UNKNOWN, 0},
      {"parent exe without a slash", "sshd", true, "/usr/bin/bash", true, 136, 3, 0,
       PLEXON_EL_CONTAINER, 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    plexon_process *parent = Proc(100, 1, 100, c.parent_exe);
    parent->entry_leader_type = c.parent_known ? PLEXON_EL_CONTAINER : PLEXON_EL_UNKNOWN;
    parent->entry_leader = c.parent_known ? 50 : 0;
    plexon_process *p = Proc(200, 100, c.session_leader ? 200 : 100, c.exe, c.tty_major,
                             c.tty_minor);
    p->entry_leader_type = PLEXON_EL_UNKNOWN;
    p->entry_leader = 0;
    EXPECT_EQ(entry_leader_compute(&q_, p), c.rc);
    EXPECT_EQ(p->entry_leader_type, c.type);
    EXPECT_EQ(p->entry_leader, c.leader);
  }
}

TEST_F(EntryLeaderTest, InitAndKernelThreads) {
  plexon_process *init = Proc(1, 0, 1, nullptr);
  EXPECT_EQ(entry_leader_compute(&q_, init), 0);
  EXPECT_EQ(init->entry_leader_type, static_cast<uint32_t>(PLEXON_EL_INIT));
  EXPECT_EQ(init->entry_leader, 1u);
  plexon_process *kthread = Proc(57, 2, 0, nullptr);
  EXPECT_EQ(entry_leader_compute(&q_, kthread), 0);
  EXPECT_EQ(kthread->entry_leader_type, static_cast<uint32_t>(PLEXON_EL_KTHREAD));
  EXPECT_EQ(kthread->entry_leader, 2u);
  plexon_process *kleader = Proc(58, 2, 58, nullptr);
  entry_leader_compute(&q_, kleader);
  EXPECT_EQ(kleader->entry_leader, 58u);
  EXPECT_STREQ(plexon_entry_leader_name(PLEXON_EL_KTHREAD), "KTHREAD");
  EXPECT_STREQ(plexon_entry_leader_name(9), "?");
}

TEST_F(EntryLeaderTest, WithoutTheFlagNothingIsComputed) {
  q_.flags = PLEXON_QF_EBPF;
  plexon_process *init = Proc(1, 0, 1, nullptr);
  EXPECT_EQ(entry_leader_compute(&q_, init), 0);
  EXPECT_EQ(init->entry_leader_type, static_cast<uint32_t>(PLEXON_EL_UNKNOWN));
}

TEST_F(EntryLeaderTest, BuildComputesParentsBeforeChildren) {
  // Pids deliberately out of tree order: the child has a smaller pid than its parent.
  Proc(1, 0, 1, "/sbin/init");
  Proc(900, 1, 900, "/usr/sbin/sshd");
  Proc(300, 900, 300, "/usr/bin/bash", 136, 1);
  Proc(50, 300, 300, "/usr/bin/vim", 136, 1);
  Proc(7000, 6999, 7000, "/bin/orphan");
  ASSERT_EQ(entry_leaders_build(&q_), 0);
  EXPECT_EQ(process_cache_get(&q_, 900, 0)->entry_leader_type,
            static_cast<uint32_t>(PLEXON_EL_INIT));
  plexon_process *vim = process_cache_get(&q_, 50, 0);
  EXPECT_EQ(vim->entry_leader_type, static_cast<uint32_t>(PLEXON_EL_SSHD));
  EXPECT_EQ(vim->entry_leader, 300u);
  EXPECT_EQ(process_cache_get(&q_, 7000, 0)->entry_leader_type,
            static_cast<uint32_t>(PLEXON_EL_UNKNOWN));
}

TEST(ContainerIdTest, RuntimesFromTheLastCgroupComponent) {
  struct Case {
    const char *cgroup;
    const char *id;
  } cases[] = {
      {"/system.slice/docker-0123abcd.scope", "docker://0123abcd"},
      {"/kubepods/pod1/cri-containerd-abc.scope", "containerd://abc"},
      {"/machine.slice/libpod-xyz.scope", "cri-o://xyz"},
      {"/kubepods/crio-77.scope", "cri-o://77"},
      {"/x/containerd-q1.scope", "containerd://q1"},
      {"/docker-abc", nullptr},
      {"/system.slice/sshd.service", nullptr},
      {"/", nullptr},
      {"docker-abc.scope", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cgroup);
    char buf[255];
    int rc = container_id_from_cgroup(c.cgroup, buf, sizeof(buf));
    if (c.id == nullptr) {
      EXPECT_EQ(rc, -1);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(buf, c.id);
    }
  }
  char tiny[12];
  EXPECT_EQ(container_id_from_cgroup("/docker-0123abcd.scope", tiny, sizeof(tiny)), -1);
}

TEST(ContainerIdTest, DerivedOncePerCgroup) {
  plexon_process p{};
  process_set_cgroup(&p, strdup("/docker-aa.scope"));
  EXPECT_STREQ(process_container_id(&p), "docker://aa");
  EXPECT_EQ(p.container_id_done, 1u);
  char *same = strdup("/docker-aa.scope");
  process_set_cgroup(&p, same);  // equal: freed, nothing changes
  EXPECT_EQ(p.container_id_done, 1u);
  process_set_cgroup(&p, strdup("/user.slice"));
  EXPECT_EQ(p.container_id, nullptr);
  EXPECT_EQ(process_container_id(&p), nullptr);
  EXPECT_EQ(p.container_id_done, 1u);
  free(p.cgroup);
}

TEST(CmdlineIterTest, SplitsAtNulsAndStopsAtAnUnterminatedRest) {
  plexon_cmdline_iter it;
  plexon_cmdline_iter_init(&it, "a\0bc\0", 5);
  EXPECT_STREQ(plexon_cmdline_iter_next(&it), "a");
  EXPECT_STREQ(plexon_cmdline_iter_next(&it), "bc");
  EXPECT_EQ(plexon_cmdline_iter_next(&it), nullptr);
  plexon_cmdline_iter_init(&it, "a\0bc", 4);
  EXPECT_STREQ(plexon_cmdline_iter_next(&it), "a");
  EXPECT_EQ(plexon_cmdline_iter_next(&it), nullptr);
  plexon_cmdline_iter_init(&it, nullptr, 10);
  EXPECT_EQ(plexon_cmdline_iter_next(&it), nullptr);
}

TEST(Base64Test, EncodeAndDecode) {
  struct Case {
    std::string bytes;
    const char *text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},       {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char buf[32];
    EXPECT_EQ(b64_encode(c.bytes.data(), c.bytes.size(), buf, sizeof(buf)),
              static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
    unsigned char out[32];
    ASSERT_EQ(b64_decode(c.text, out, sizeof(out)), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), c.bytes.size()), c.bytes);
    EXPECT_EQ(b64_decode(c.text, nullptr, 0), static_cast<int>(c.bytes.size()));
  }
  unsigned char twelve[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  char buf[17];
  EXPECT_EQ(b64_encode(twelve, 12, buf, 16), -1) << "no room for the terminator";
  EXPECT_EQ(b64_encode(twelve, 12, buf, 17), 16);
  unsigned char out[16];
  EXPECT_EQ(b64_decode(" Zm9v\nYg==\n", out, sizeof(out)), 4) << "white space is skipped";
  EXPECT_EQ(b64_decode("Zm9vYg=", out, sizeof(out)), -1) << "short padding";
  EXPECT_EQ(b64_decode("Zm=v", out, sizeof(out)), -1) << "data after padding";
  EXPECT_EQ(b64_decode("Zm9vYg==Zg==", out, sizeof(out)), -1);
  EXPECT_EQ(b64_decode("Zh==", out, sizeof(out)), -1) << "non-zero bits in the padding";
  EXPECT_EQ(b64_decode("Zm9v*", out, sizeof(out)), -1);
  EXPECT_EQ(b64_decode("Zm9vYmFy", out, 5), -1) << "buffer too small";
}

TEST(EntityIdTest, PidAndStartTimeInSixteenCharacters) {
  plexon_process p{};
  p.pid = 1234;
  p.time_boot = 5678;
  process_entity_id(&p);
  EXPECT_EQ(p.entity_id[0], '\0') << "only with task data";
  p.flags = PLEXON_PROCESS_PROC;
  process_entity_id(&p);
  ASSERT_EQ(strlen(p.entity_id), 16u);
  unsigned char raw[12];
  ASSERT_EQ(b64_decode(p.entity_id, raw, sizeof(raw)), 12);
  uint32_t pid;
  uint64_t t;
  memcpy(&pid, raw, 4);
  memcpy(&t, raw + 4, 8);
  EXPECT_EQ(pid, 1234u);
  EXPECT_EQ(t, 5678u);
  p.time_boot = 1;
  process_entity_id(&p);
  memcpy(&t, raw + 4, 8);
  ASSERT_EQ(b64_decode(p.entity_id, raw, sizeof(raw)), 12);
  memcpy(&t, raw + 4, 8);
  EXPECT_EQ(t, 5678u) << "never changes once computed";
}

// A /proc look-alike in a temporary folder.
class FakeProc : public NullQueue {
 protected:
  void SetUp() override {
    NullQueue::SetUp();
    char tmpl[] = "/tmp/plexon_proc_XXXXXX";
    root_ = mkdtemp(tmpl);
    if (plexon_clk_tck() == 0) {
      // the tick rate is read by the first open
      plexon_queue q;
      ASSERT_EQ(plexon_test_queue_open(&q, nullptr), 0);
      plexon_queue_close(&q);
    }
  }
  void TearDown() override {
    NullQueue::TearDown();
    std::string cmd = "rm -rf '" + root_ + "'";
    if (system(cmd.c_str()) != 0)
      ADD_FAILURE() << "cleanup";
  }
  std::string Dir(uint32_t pid) {
    std::string d = root_ + "/" + std::to_string(pid);
    mkdir(d.c_str(), 0755);
    mkdir((d + "/ns").c_str(), 0755);
    mkdir((d + "/fd").c_str(), 0755);
    return d;
  }
  void Write(uint32_t pid, const std::string &name, const std::string &content) {
    std::string p = Dir(pid) + "/" + name;
    FILE *f = fopen(p.c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  void Link(uint32_t pid, const std::string &name, const std::string &target) {
    std::string p = Dir(pid) + "/" + name;
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
  }
  std::string Status(const std::string &uid_line) {
    return "Name:\tfake\nPid:\t321\nPPid:\t1\n" + uid_line +
           "Gid:\t10\t11\t12\t13\nCapInh:\t0000000000000000\nCapPrm:\t000001ffffffffff\n"
           "CapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\n";
  }
  void FullProcess(uint32_t pid, const std::string &uid_line) {
    Write(pid, "status", Status(uid_line));
    // tty_nr 34816 is /dev/pts/0; start time 250 ticks
    Write(pid, "stat",
          std::to_string(pid) + " (a (b) c) S 1 77 78 34816 0 0 0 0 0 0 0 0 0 0 20 0 1 0 250 0 "
                                "0\n");
    Write(pid, "comm", "fake\n");
    Write(pid, "cmdline", std::string("fake\0--flag\0", 12));
    Write(pid, "cgroup", "8:pids:/pids.slice\n0::/system.slice/docker-abc.scope\n");
    Write(pid, "environ", std::string(8000, 'e'));
    Link(pid, "exe", "/usr/bin/fake");
    Link(pid, "cwd", "/var/tmp");
    Link(pid, "ns/uts", "uts:[4026531838]");
    Link(pid, "ns/ipc", "ipc:[4026531839]");
    Link(pid, "ns/mnt", "mnt:[4026531840]");
    Link(pid, "ns/net", "bogus");
  }
  int Scrape(plexon_tree *tcp = nullptr) { return sproc_scrape_root(&q_, tcp, root_.c_str()); }

  std::string root_;
};

TEST_F(FakeProc, ScrapeReadsEveryFileOfAProcess) {
  FullProcess(321, "Uid:\t1000\t1001\t1002\t1003\n");
  mkdir((root_ + "/self").c_str(), 0755);  // not a pid
  ASSERT_EQ(Scrape(), 0);
  plexon_process *p = plexon_process_lookup(&q_, 321);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ppid, 1u);
  EXPECT_EQ(p->uid, 1000u);
  EXPECT_EQ(p->euid, 1001u);
  EXPECT_EQ(p->suid, 1002u);
  EXPECT_EQ(p->gid, 10u);
  EXPECT_EQ(p->egid, 11u);
  EXPECT_EQ(p->sgid, 12u);
  EXPECT_EQ(p->cap_permitted, 0x1ffffffffffull);
  EXPECT_EQ(p->pgid, 77u);
  EXPECT_EQ(p->sid, 78u);
  EXPECT_EQ(p->tty_major, 136u);
  EXPECT_EQ(p->tty_minor, 0u);
  uint64_t hz = static_cast<uint64_t>(plexon_clk_tck());
  EXPECT_EQ(p->time_boot, 250 / hz * 1000000000ull + (250 % hz) * 1000000000ull / hz);
  EXPECT_TRUE(p->flags & PLEXON_PROCESS_PROC);
  EXPECT_EQ(strlen(p->entity_id), 16u);
  EXPECT_EQ(p->uts_inonum, 4026531838u);
  EXPECT_EQ(p->mnt_inonum, 4026531840u);
  EXPECT_EQ(p->net_inonum, 0u);
  EXPECT_STREQ(p->comm, "fake");
  EXPECT_STREQ(p->exe, "/usr/bin/fake");
  EXPECT_STREQ(p->cwd, "/var/tmp");
  EXPECT_EQ(p->cmdline_len, 12u);
  EXPECT_STREQ(p->cmdline + 5, "--flag");
  EXPECT_STREQ(p->cgroup, "/system.slice/docker-abc.scope") << "the unified line wins";
  EXPECT_EQ(p->env_len, 4096u);
  EXPECT_EQ(p->env[4095], '\0');
  EXPECT_EQ(p->env[4094], 'e');
  EXPECT_EQ(plexon_process_lookup(&q_, 0), nullptr);
}

TEST_F(FakeProc, BadUidLineStopsTheStatusAndTheStat) {
  FullProcess(321, "Uid:\tnobody\n");
  ASSERT_EQ(Scrape(), 0);
  plexon_process *p = plexon_process_lookup(&q_, 321);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->uid, 0u);
  EXPECT_EQ(p->gid, 0u);
  EXPECT_FALSE(p->flags & PLEXON_PROCESS_PROC);
  EXPECT_EQ(p->time_boot, 0u);
  EXPECT_EQ(p->entity_id[0], '\0');
  EXPECT_STREQ(p->exe, "/usr/bin/fake");
  EXPECT_NE(p->cmdline, nullptr);
  EXPECT_NE(p->cgroup, nullptr);
  EXPECT_NE(p->env, nullptr);
  EXPECT_EQ(p->uts_inonum, 4026531838u);
}

TEST_F(FakeProc, KernelThreadsGetNoEnvironmentAndMaxEnvZeroDisablesIt) {
  Write(2, "status", "Name:\tkthreadd\nPid:\t2\nPPid:\t0\n");
  Write(2, "environ", "SECRET=1");
  Write(2, "cmdline", "");
  Write(40, "status", "Name:\tkworker\nPid:\t40\nPPid:\t2\n");
  Write(40, "environ", "SECRET=1");
  Write(41, "status", "Name:\tuser\nPid:\t41\nPPid:\t1\n");
  Write(41, "environ", std::string("A=1\0", 4));
  ASSERT_EQ(Scrape(), 0);
  EXPECT_EQ(plexon_process_lookup(&q_, 2)->env, nullptr);
  EXPECT_EQ(plexon_process_lookup(&q_, 2)->cmdline, nullptr);
  EXPECT_EQ(plexon_process_lookup(&q_, 40)->env, nullptr);
  ASSERT_NE(plexon_process_lookup(&q_, 41)->env, nullptr);
  EXPECT_EQ(plexon_process_lookup(&q_, 41)->env_len, 4u);

  plexon_queue_close(&q_);
  plexon_queue_init_null(&q_);
  q_.max_env = 0;
  ASSERT_EQ(Scrape(), 0);
  EXPECT_EQ(plexon_process_lookup(&q_, 41)->env, nullptr);
}

TEST_F(FakeProc, SocketsOfTheScrapeBelongToTheFirstProcess) {
  plexon_tree tcp{nullptr};
  const char *table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0   "
      "     0 131 1 0000000075312f4f 100 0 0 10 0\n"
      "   1: 0100007F:BB32 0200A8C0:01BB 01 00000000:00000000 00:00000000 00000000     0   "
      "     0 777 1 0000000075312f4f 100 0 0 10 0\n"
      "   2: 0100007F:BB33 0200A8C0:01BB 08 00000000:00000000 00:00000000 00000000     0   "
      "     0 0 1 0000000075312f4f 100 0 0 10 0\n"
      "   3: 0100007F:BB34 0200A8C0:01BB 08 00000000:00000000 00:00000000 00000000     0   "
      "     0 778 1 0000000075312f4f 100 0 0 10 0\n"
      "   4: 0100007F:BB34 0200A8C0:01BB 08 00000000:00000000 00:00000000 00000000     0   "
      "     0 778 1 0000000075312f4f 100 0 0 10 0\n";
  FILE *f = fmemopen(const_cast<char *>(table), strlen(table), "r");
  ASSERT_EQ(sproc_net_tcp_parse(f, AF_INET, &tcp), 0);
  fclose(f);
  int kept = 0;
  for (plexon_tree_link *l = tree_min(&tcp); l != nullptr; l = tree_next(l))
    kept++;
  EXPECT_EQ(kept, 2) << "listening, inode 0 and a duplicate inode are left out";

  Write(10, "status", "Name:\ta\nPid:\t10\nPPid:\t1\n");
  Write(11, "status", "Name:\tb\nPid:\t11\nPPid:\t1\n");
  Link(10, "fd/3", "socket:[777]");
  Link(10, "fd/4", "/dev/null");
  Link(11, "fd/5", "socket:[777]");
  Link(11, "fd/6", "socket:[778]");
  ASSERT_EQ(Scrape(&tcp), 0);
  sproc_tcp_tree_free(&tcp);

  plexon_sockaddr local{}, remote{};
  local.af = remote.af = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", local.addr);
  inet_pton(AF_INET, "192.168.0.2", remote.addr);
  local.port = htons(0xBB32);
  remote.port = htons(443);
  plexon_socket *s = plexon_socket_lookup(&q_, &local, &remote);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pid_origin, 10u);
  EXPECT_EQ(s->conn, static_cast<uint32_t>(PLEXON_CONN_SCRAPED));
  local.port = htons(0xBB34);
  s = plexon_socket_lookup(&q_, &local, &remote);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pid_origin, 11u);

  plexon_socket_iter it;
  plexon_socket_iter_init(&it, &q_);
  int n = 0;
  while (plexon_socket_iter_next(&it) != nullptr)
    n++;
  EXPECT_EQ(n, 2);
}

TEST_F(FakeProc, MissingFdFolderFailsThatProcessOnly) {
  Write(10, "status", "Name:\ta\nPid:\t10\nPPid:\t1\n");
  rmdir((root_ + "/10/fd").c_str());
  plexon_tree tcp{nullptr};
  int dir = open((root_ + "/10").c_str(), O_PATH | O_DIRECTORY);
  EXPECT_EQ(sproc_pid(&q_, &tcp, 10, dir), -1);
  EXPECT_EQ(sproc_pid(&q_, nullptr, 10, dir), 0);
  close(dir);
  EXPECT_EQ(Scrape(&tcp), 0) << "the walk goes on";
  EXPECT_NE(plexon_process_lookup(&q_, 10), nullptr);
}

TEST(TcpTableTest, Ipv6LinesAndMalformedInput) {
  plexon_tree tcp{nullptr};
  const char *v6 =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:1F90 0000000000000000FFFF00000100007F:D431 01 "
      "00000000:00000000 00:00000000 00000000     0        0 555 1 0000000000000000 20 4 0 "
      "10 -1\n";
  FILE *f = fmemopen(const_cast<char *>(v6), strlen(v6), "r");
  ASSERT_EQ(sproc_net_tcp_parse(f, AF_INET6, &tcp), 0);
  fclose(f);
  ASSERT_NE(tcp.root, nullptr);
  scraped_tcp *t = PLEXON_CONTAINER_OF(tcp.root, scraped_tcp, link);
  EXPECT_EQ(t->inode, 555u);
  char text[64];
  inet_ntop(AF_INET6, t->local.addr, text, sizeof(text));
  EXPECT_STREQ(text, "::1");
  inet_ntop(AF_INET6, t->remote.addr, text, sizeof(text));
  EXPECT_STREQ(text, "::ffff:127.0.0.1");
  EXPECT_EQ(ntohs(t->local.port), 8080);
  sproc_tcp_tree_free(&tcp);

  const char *bad[] = {"header\n   0: garbage\n", "header\n   0: 0100007F:BB32"};
  for (const char *b : bad) {
    f = fmemopen(const_cast<char *>(b), strlen(b), "r");
    EXPECT_EQ(sproc_net_tcp_parse(f, AF_INET, &tcp), -1);
    fclose(f);
    sproc_tcp_tree_free(&tcp);
  }
}

TEST(OsReleaseTest, KeysQuotesAndBadLines) {
  const char *text =
      "# comment\n"
      "\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\n"
      "id=debian\n"
      "ID=debian2\n"
      "PRETTY_NAME=\n"
      "VERSION\n"
      "VERSION_CODENAME=\"bookworm\n"
      "HOME_URL=\"https://www.debian.org/\"\n"
      "RELEASE_TYPE=stable";
  FILE *f = fmemopen(const_cast<char *>(text), strlen(text), "r");
  plexon_os_release os{};
  EXPECT_EQ(sysinfo_parse_os_release(f, &os), 0);
  fclose(f);
  EXPECT_STREQ(os.name, "Debian GNU/Linux");
  EXPECT_STREQ(os.version_id, "12");
  EXPECT_STREQ(os.id, "debian2") << "a later line replaces";
  EXPECT_EQ(os.pretty_name, nullptr);
  EXPECT_EQ(os.version, nullptr);
  EXPECT_EQ(os.version_codename, nullptr);
  EXPECT_EQ(os.release_type, nullptr) << "no final newline";
  plexon_sysinfo si{};
  si.os = os;
  plexon_sysinfo_free(&si);
}

TEST(SysinfoTest, AddressListsKeepFirstSeenOrderOnce) {
  char **list = nullptr;
  size_t n = 0;
  for (const char *a : {"10.0.0.1", "::1", "10.0.0.1", "fe80::1"})
    ASSERT_EQ(sysinfo_list_add(&list, &n, a), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(list[0], "10.0.0.1");
  EXPECT_STREQ(list[1], "::1");
  EXPECT_STREQ(list[2], "fe80::1");
  plexon_sysinfo si{};
  si.ip_addrs = list;
  si.n_ip_addrs = n;
  plexon_sysinfo_free(&si);
  EXPECT_EQ(si.ip_addrs, nullptr);
}

TEST(SysinfoTest, HostFactsOfThisMachine) {
  plexon_sysinfo si{};
  plexon_sysinfo_init(&si);
  ASSERT_NE(si.boot_id, nullptr);
  EXPECT_EQ(strlen(si.boot_id), 36u);
  ASSERT_NE(si.machine, nullptr);
  EXPECT_GE(si.n_ip_addrs, 1u) << "at least the loopback";
  bool loopback = false;
  for (size_t i = 0; i < si.n_ip_addrs; i++)
    loopback |= strcmp(si.ip_addrs[i], "127.0.0.1") == 0;
  EXPECT_TRUE(loopback);
  plexon_sysinfo_free(&si);
}

TEST(UserTableTest, ValgrindSkipsTheDatabases) {
  plexon_queue q;
  plexon_queue_init_null(&q);
  setenv("VALGRIND", "1", 1);
  EXPECT_EQ(plexon_passwd_populate(&q), 0);
  EXPECT_EQ(plexon_group_populate(&q), 0);
  unsetenv("VALGRIND");
  EXPECT_EQ(q.users.root, nullptr);
  EXPECT_EQ(q.groups.root, nullptr);
  EXPECT_EQ(plexon_passwd_populate(&q), 0);
  EXPECT_NE(plexon_user_lookup(&q, 0), nullptr);
  plexon_queue_close(&q);
  EXPECT_EQ(q.users.root, nullptr);
}

}  // namespace
}  // namespace plexon_test
