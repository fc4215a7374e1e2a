// The ebpf back end on the running kernel. Each workload runs in a child with its own mount and
// network namespaces, on a private tmpfs, so nothing of the host is touched.
#include "be_ebpf.h"

#include "PlexonTestQueue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Seen {
  uint64_t events = 0;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  int32_t exit_code = 0;
  std::string exe;
  std::string cmdline;
  uint32_t op_mask = 0;
  std::string path;
  std::string old_path;
  uint32_t conn = 0;
  plexon_sockaddr local{};
  plexon_sockaddr remote{};
  uint32_t socket_pid = 0;
  uint64_t bytes_sent = 0;
  uint64_t packet_len = 0;
  uint32_t id_change = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t vm_start = 0;
  uint64_t prev_prot = 0;
  uint64_t eff_prot = 0;
  uint64_t tty_length = 0;
  uint64_t tty_truncated = 0;
  uint16_t tty_major = 0;
  uint32_t shm_kind = 0;
  std::string shm_path;
  uint64_t shm_size = 0;
  int32_t ptrace_pid = 0;
  uint64_t ptrace_request = 0;
};

std::string KernelSkipReason() {
  if (geteuid() != 0)
    return "needs root";
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
    return "the kernel has no BTF";
  return "";
}

uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  int rc = ioctl(fd, SIOCGIFFLAGS, &ifr);
  if (rc == 0) {
    ifr.ifr_flags |= IFF_UP;
    rc = ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
  return rc;
}

// Runs BODY in a child with private mount and network namespaces, DIR mounted as a tmpfs and
// loopback up. BODY's result is the child's exit status; it may write up to 64 bytes to OUT.
pid_t RunIsolated(const std::string &dir, int out, const std::function<int(int)> &body) {
  pid_t pid = fork();
  if (pid != 0)
    return pid;
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0 || BringLoopbackUp() != 0)
    _exit(100);
  _exit(body(out));
}

struct Workload {
  uint32_t grandchild;
  uint16_t port;
};

// fork + exec of /bin/true with arguments, exit 7, file create/rename/unlink, and a TCP
// connection on loopback with a few bytes each way.
int RunWorkload(const std::string &dir, int out) {
  Workload w{};
  pid_t gc = fork();
  if (gc == 0) {
    char *const argv[] = {const_cast<char *>("/bin/true"), const_cast<char *>("alpha"),
                          const_cast<char *>("beta gamma"), nullptr};
    execv("/bin/true", argv);
    _exit(101);
  }
  int status = 0;
  waitpid(gc, &status, 0);
  w.grandchild = static_cast<uint32_t>(gc);

  std::string created = dir + "/created", renamed = dir + "/renamed";
  int fd = open(created.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  if (fd < 0 || write(fd, "x", 1) != 1)
    return 102;
  close(fd);
  if (rename(created.c_str(), renamed.c_str()) != 0 || unlink(renamed.c_str()) != 0)
    return 103;

  int srv = socket(AF_INET, SOCK_STREAM, 0), cli = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(srv, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(srv, 1) != 0 ||
      getsockname(srv, reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
      connect(cli, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
    return 104;
  int acc = accept(srv, nullptr, nullptr);
  char buf[8];
  if (acc < 0 || write(cli, "hello", 5) != 5 || read(acc, buf, sizeof(buf)) != 5)
    return 105;
  w.port = ntohs(sa.sin_port);
  close(cli);
  close(acc);
  close(srv);
  if (write(out, &w, sizeof(w)) != sizeof(w))
    return 106;
  return 7;
}

class EbpfKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = KernelSkipReason();
    if (!why.empty())
      GTEST_SKIP() << why;
    char tmpl[] = "/tmp/plexon-ebpf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (open_)
      plexon_queue_close(&q_);
    if (!dir_.empty())
      rmdir(dir_.c_str());
  }

  bool Open(int32_t flags) {
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.flags = flags;
    attr.hold_time = 10;
    attr.max_length = 100000;
    open_ = plexon_queue_open(&q_, &attr) == 0;
    return open_;
  }

  // RunWorkload in an isolated child, then AFTER there (0 when it succeeded); the child's pid and
  // what the workload wrote come back.
  void RunWorkloadIsolated(const std::function<int()> &after, pid_t &child, Workload &w) {
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    child = RunIsolated(dir_, pfd[1], [&](int out) {
      const int rc = RunWorkload(dir_, out);
      const int more = after();
      return more != 0 ? more : rc;
    });
    close(pfd[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 7);
    ASSERT_EQ(read(pfd[0], &w, sizeof(w)), static_cast<ssize_t>(sizeof(w)));
    close(pfd[0]);
  }

  // Drains events until DONE holds for what was seen, or five seconds pass.
  void Collect(const std::function<bool(const std::vector<Seen> &)> &done) {
    uint64_t until = NowMs() + 5000;
    while (NowMs() < until && !done(seen_)) {
      plexon_event *ev;
      while ((ev = plexon_queue_get_event1(&q_)) != nullptr)
        seen_.push_back(Copy(*ev));
      plexon_queue_block(&q_);
    }
  }

  // Hands the raw records of a bypass queue to DONE until it holds, or five seconds pass.
  void CollectRecords(const std::function<bool(const void *, size_t)> &done) {
    uint64_t until = NowMs() + 5000;
    while (NowMs() < until) {
      plexon_event *ev = plexon_queue_get_event1(&q_);
      if (ev == nullptr) {
        plexon_queue_block(&q_);
        continue;
      }
      if (done(ev->bypass, ev->bypass_len))
        return;
    }
  }

  static Seen Copy(const plexon_event &ev) {
    Seen s;
    s.events = ev.events;
    s.id_change = ev.id_change;
    if (ev.shm != nullptr) {
      s.shm_kind = ev.shm->kind;
      s.shm_path = ev.shm->path != nullptr ? ev.shm->path : "";
      s.shm_size = ev.shm->size;
    }
    if (ev.events & PLEXON_EVENT_PTRACE) {
      s.ptrace_pid = ev.ptrace_pid;
      s.ptrace_request = ev.ptrace_request;
    }
    if (ev.tty != nullptr) {
      s.tty_length = ev.tty->length;
      s.tty_truncated = ev.tty->truncated;
      s.tty_major = ev.tty->major;
    }
    if (ev.events & PLEXON_EVENT_MPROTECT) {
      s.vm_start = ev.mprotect_vm_start;
      s.prev_prot = ev.mprotect_prev_prot;
      s.eff_prot = ev.mprotect_eff_prot;
    }
    if (ev.packet != nullptr)
      s.packet_len = ev.packet->cap_len;
    if (ev.process != nullptr) {
      s.pid = ev.process->pid;
      s.ppid = ev.process->ppid;
      s.exit_code = ev.process->exit_code;
      s.uid = ev.process->uid;
      s.gid = ev.process->gid;
      if (ev.process->exe != nullptr)
        s.exe = ev.process->exe;
      if (ev.process->cmdline != nullptr)
        s.cmdline.assign(ev.process->cmdline, ev.process->cmdline_len);
    }
    if (ev.file != nullptr) {
      s.op_mask = ev.file->op_mask;
      s.path = ev.file->path != nullptr ? ev.file->path : "";
      s.old_path = ev.file->old_path != nullptr ? ev.file->old_path : "";
    }
    if (ev.socket != nullptr) {
      s.conn = ev.socket->conn;
      s.local = ev.socket->local;
      s.remote = ev.socket->remote;
      s.socket_pid = ev.socket->pid_origin;
      s.bytes_sent = ev.socket->bytes_sent;
    }
    return s;
  }

  plexon_queue q_{};
  bool open_ = false;
  std::string dir_;
  std::vector<Seen> seen_;
};

bool Has(const std::vector<Seen> &seen, const std::function<bool(const Seen &)> &pred) {
  for (const Seen &s : seen)
    if (pred(s))
      return true;
  return false;
}

uint64_t Bits(const std::vector<Seen> &seen, uint32_t pid) {
  uint64_t bits = 0;
  for (const Seen &s : seen)
    if (s.pid == pid && s.socket_pid == 0 && s.op_mask == 0)
      bits |= s.events;
  return bits;
}

bool IsLoopback(const plexon_sockaddr &a, uint16_t port) {
  static const uint8_t lo[4] = {127, 0, 0, 1};
  return a.af == AF_INET && memcmp(a.addr, lo, 4) == 0 && ntohs(a.port) == port;
}

TEST_F(EbpfKernel, WorkloadComesOutAsFinishedEvents) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_SOCK | PLEXON_QF_FILE)) << strerror(errno);
  RecordProperty("set", ebpf_backend_set(&q_));
  pid_t child = 0;
  Workload w{};
  RunWorkloadIsolated([] { return 0; }, child, w);
  if (HasFatalFailure())
    return;
  const uint32_t c = static_cast<uint32_t>(child), gc = w.grandchild;
  const std::string created = dir_ + "/created", renamed = dir_ + "/renamed";
  char true_path[PATH_MAX];
  ASSERT_NE(realpath("/bin/true", true_path), nullptr);
  const std::string args("/bin/true\0alpha\0beta gamma\0", 27);

  auto file_op = [](uint32_t op, const std::string &path, const std::string &old) {
    return [=](const Seen &s) {
      return (s.op_mask & op) && s.path == path && (old.empty() || s.old_path == old);
    };
  };
  auto sock = [&](uint32_t conn, bool local_side) {
    return [=](const Seen &s) {
      return s.socket_pid == c && s.conn == conn &&
             IsLoopback(local_side ? s.local : s.remote, w.port);
    };
  };
  const uint64_t gc_bits = PLEXON_EVENT_FORK | PLEXON_EVENT_EXEC | PLEXON_EVENT_EXIT;
  Collect([&](const std::vector<Seen> &seen) {
    return (Bits(seen, gc) & gc_bits) == gc_bits && (Bits(seen, c) & PLEXON_EVENT_EXIT) &&
           Has(seen, file_op(PLEXON_FILE_CREATE, created, "")) &&
           Has(seen, file_op(PLEXON_FILE_MOVE, renamed, created)) &&
           Has(seen, file_op(PLEXON_FILE_REMOVE, renamed, "")) &&
           Has(seen, sock(PLEXON_CONN_CONNECT, false)) &&
           Has(seen, sock(PLEXON_CONN_ACCEPTED, true));
  });

  EXPECT_EQ(Bits(seen_, gc) & gc_bits, gc_bits);
  EXPECT_TRUE(Has(seen_, [&](const Seen &s) {
    return s.pid == gc && s.ppid == c && s.exe == true_path && s.cmdline == args;
  })) << "exec of /bin/true by " << gc;
  EXPECT_TRUE(Has(seen_, [&](const Seen &s) {
    return s.pid == c && (s.events & PLEXON_EVENT_EXIT) && s.exit_code == 7;
  })) << "exit 7 of " << c;
  EXPECT_TRUE(Has(seen_, file_op(PLEXON_FILE_CREATE, created, "")));
  EXPECT_TRUE(Has(seen_, file_op(PLEXON_FILE_MOVE, renamed, created)));
  EXPECT_TRUE(Has(seen_, file_op(PLEXON_FILE_REMOVE, renamed, "")));
  for (const Seen &s : seen_) {
    if (s.op_mask != 0 && s.path.rfind(dir_, 0) == 0) {
      EXPECT_EQ(s.pid, c) << s.path;
    }
  }
  EXPECT_TRUE(Has(seen_, sock(PLEXON_CONN_CONNECT, false))) << "connect to port " << w.port;
  EXPECT_TRUE(Has(seen_, sock(PLEXON_CONN_ACCEPTED, true))) << "accept on port " << w.port;
}

// With every class on, the system call hooks of all of them run from the one program per
// tracepoint: each class still gets its records from one workload.
TEST_F(EbpfKernel, EveryClassReportsWhenAllAreOn) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_SOCK | PLEXON_QF_FILE | PLEXON_QF_SHM |
                   PLEXON_QF_TTY | PLEXON_QF_PTRACE | PLEXON_QF_MPROTECT | PLEXON_QF_GETPID))
      << strerror(errno);
  pid_t child = 0;
  Workload w{};
  RunWorkloadIsolated(
      [] {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
          return 110;
        int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (slave < 0 || write(slave, "tty", 3) != 3 || p == MAP_FAILED ||
            mprotect(p, 4096, PROT_READ) != 0 || memfd_create("plexon-all", MFD_CLOEXEC) < 0 ||
            shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600) < 0 || getpid() <= 0 || setsid() < 0 ||
            setresuid(1234, 1234, 1234) != 0)
          return 111;
        return 0;
      },
      child, w);
  if (HasFatalFailure())
    return;
  const uint32_t c = static_cast<uint32_t>(child);
  struct Case {
    const char *what;
    std::function<bool(const Seen &)> seen;
  };
  const Case cases[] = {
      {"exec", [&](const Seen &s) { return s.pid == w.grandchild && (s.events & PLEXON_EVENT_EXEC); }},
      {"create", [&](const Seen &s) { return (s.op_mask & PLEXON_FILE_CREATE) && s.path == dir_ + "/created"; }},
      {"rename", [&](const Seen &s) { return (s.op_mask & PLEXON_FILE_MOVE) && s.old_path == dir_ + "/created"; }},
      {"unlink", [&](const Seen &s) { return (s.op_mask & PLEXON_FILE_REMOVE) && s.path == dir_ + "/renamed"; }},
      {"connect", [&](const Seen &s) { return s.socket_pid == c && s.conn == PLEXON_CONN_CONNECT && IsLoopback(s.remote, w.port); }},
      {"accept", [&](const Seen &s) { return s.socket_pid == c && s.conn == PLEXON_CONN_ACCEPTED && IsLoopback(s.local, w.port); }},
      {"tty", [&](const Seen &s) { return s.pid == c && s.tty_length == 3; }},
      {"mprotect", [&](const Seen &s) { return s.pid == c && (s.events & PLEXON_EVENT_MPROTECT); }},
      {"memfd", [&](const Seen &s) { return s.pid == c && s.shm_kind == 3 && s.shm_path == "memfd:plexon-all"; }},
      {"shmget", [&](const Seen &s) { return s.pid == c && s.shm_kind == 1 && s.shm_size == 4096; }},
      {"getpid", [&](const Seen &s) { return s.pid == c && (s.events & PLEXON_EVENT_GETPID); }},
      {"setsid", [&](const Seen &s) { return s.pid == c && (s.id_change & PLEXON_ID_CHANGE_SID); }},
      {"setuid", [&](const Seen &s) { return s.pid == c && (s.id_change & PLEXON_ID_CHANGE_UIDS) && s.uid == 1234; }},
  };
  Collect([&](const std::vector<Seen> &seen) {
    return std::all_of(std::begin(cases), std::end(cases),
                       [&](const Case &k) { return Has(seen, k.seen); });
  });
  for (const Case &k : cases)
    EXPECT_TRUE(Has(seen_, k.seen)) << k.what;
}

// A queue that holds its records back wakes its reader once an interval, not for every record:
// what was written while it slept is all there when it drains, and a steady stream still wakes it.
TEST_F(EbpfKernel, RecordsWrittenWhileTheReaderSleepsAreDelivered) {
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.flags = PLEXON_QF_EBPF;
  attr.hold_time = 200;
  attr.max_length = 100000;
  ASSERT_EQ(ebpf_ring_wakeup_interval_ns(200), 200000u);
  ASSERT_EQ(plexon_queue_open(&q_, &attr), 0) << strerror(errno);
  open_ = true;
  std::vector<uint32_t> children;
  for (int i = 0; i < 20; i++) {
    pid_t child = fork();
    if (child == 0) {
      execl("/bin/true", "/bin/true", nullptr);
      _exit(101);
    }
    waitpid(child, nullptr, 0);
    children.push_back(static_cast<uint32_t>(child));
  }
  // Past the hold, drained without waiting on the descriptor.
  usleep(300 * 1000);
  const uint64_t all = PLEXON_EVENT_FORK | PLEXON_EVENT_EXEC | PLEXON_EVENT_EXIT;
  plexon_event *ev;
  while ((ev = plexon_queue_get_event1(&q_)) != nullptr)
    seen_.push_back(Copy(*ev));
  for (uint32_t c : children)
    EXPECT_EQ(Bits(seen_, c) & all, all) << c;

  // Readiness once seen stays until a wait finds the ring empty: clear it first, so that only a
  // wake-up makes the descriptor ready again.
  const int qfd = plexon_queue_get_epollfd(&q_);
  epoll_event out{};
  while (epoll_wait(qfd, &out, 1, 0) == 1)
    while (plexon_queue_get_event1(&q_) != nullptr) {
    }
  bool woken = false;
  const uint64_t until = NowMs() + 2000;
  while (!woken && NowMs() < until) {
    pid_t child = fork();
    if (child == 0)
      _exit(0);
    waitpid(child, nullptr, 0);
    woken = epoll_wait(qfd, &out, 1, 5) == 1;
  }
  EXPECT_TRUE(woken) << "records for two seconds and no wake-up";
}

// A reader that says when it reads again is not woken until then, yet finds what was written
// meanwhile; once a read finds nothing, the next record wakes it as before.
TEST_F(EbpfKernel, AReaderThatKeepsItsPaceIsNotWokenAndMissesNothing) {
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.flags = PLEXON_QF_EBPF;
  attr.hold_time = 50000;  // a 50 ms interval: room for a fork inside the promise
  attr.max_length = 100000;
  ASSERT_EQ(plexon_queue_open(&q_, &attr), 0) << strerror(errno);
  open_ = true;
  const int qfd = plexon_queue_get_epollfd(&q_);
  epoll_event out{};
  auto drain = [&] {
    int read = 0;
    while (epoll_wait(qfd, &out, 1, 0) == 1)
      for (int n; (n = plexon_queue_populate(&q_)) > 0;)
        read += n;
    for (int n; (n = plexon_queue_populate(&q_)) > 0;)
      read += n;
    return read;
  };
  auto forkAndReap = [] {
    pid_t child = fork();
    if (child == 0)
      _exit(0);
    waitpid(child, nullptr, 0);
  };

  bool quiet = false;
  for (int attempt = 0; attempt < 20 && !quiet; attempt++) {
    forkAndReap();
    ASSERT_GT(drain(), 0) << "a fork left no record";
    usleep(55 * 1000);  // past the interval of the last wake-up, which alone would wake it now
    drain();            // what the rest of the host wrote meanwhile
    const uint64_t promised = NowMs();
    ASSERT_EQ(plexon_queue_poll_after_us(&q_), 50000u);
    forkAndReap();
    const bool woken = epoll_wait(qfd, &out, 1, 0) == 1;
    if (NowMs() - promised >= 80)
      continue;  // too slow a host for the promise's window: try again
    EXPECT_FALSE(woken) << "woken while the reader kept its promise";
    EXPECT_GT(plexon_queue_populate(&q_), 0) << "the records written meanwhile are not in the ring";
    quiet = true;
  }
  // Nothing more comes: the promise ends, and a record wakes the reader again. The rest of the
  // host may write between a drain and the end, which then keeps the promise going.
  ASSERT_NE(plexon_queue_poll_after_us(&q_), 0u);
  bool ended = false;
  for (int attempt = 0; attempt < 1000 && !ended; attempt++) {
    drain();
    ended = plexon_queue_poll_after_us(&q_) == 0;
  }
  ASSERT_TRUE(ended) << "a read that found nothing still promised another";
  usleep(55 * 1000);
  forkAndReap();
  EXPECT_EQ(epoll_wait(qfd, &out, 1, 2000), 1) << "a record after the promise ended woke no one";
  if (!quiet)
    GTEST_SKIP() << "no fork fitted in the promise's window on this busy host";
}

// The trampoline set needs BPF trampolines, the kprobe set kprobes (both need tracefs for their
// syscall tracepoints); where the kernel lacks them the set's open fails and leaves nothing behind.
class EbpfProgramSet : public ::testing::TestWithParam<int> {};

TEST_P(EbpfProgramSet, LoadsOrSkipsWithTheReason) {
  std::string why = KernelSkipReason();
  if (!why.empty())
    GTEST_SKIP() << why;
  plexon_queue q;
  plexon_queue_init_null(&q);
  q.flags = PLEXON_QF_EBPF | PLEXON_QF_SOCK | PLEXON_QF_FILE;
  q.max_length = 1000;
  q.epollfd = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(q.epollfd, 0);
  int rc = bpf_queue_open1(&q, GetParam());
  int err = errno;
  if (rc != 0) {
    EXPECT_EQ(q.backend, nullptr);
    close(q.epollfd);
    GTEST_SKIP() << (GetParam() == EBPF_SET_FENTRY ? "trampoline" : "kprobe")
                 << " set does not open on this kernel: " << strerror(err);
  }
  EXPECT_EQ(ebpf_backend_set(&q), GetParam());
  q.ops->close(&q);
  close(q.epollfd);
}

INSTANTIATE_TEST_SUITE_P(Sets, EbpfProgramSet, ::testing::Values(EBPF_SET_FENTRY, EBPF_SET_KPROBE),
                         [](const ::testing::TestParamInfo<int> &set) {
                           return std::string(set.param == EBPF_SET_FENTRY ? "Trampoline"
                                                                            : "Kprobe");
                         });

// A drop the core counted stays in the statistics beside those of the full ring, which are
// added once. The ring fills with terminal output that nobody drains meanwhile.
TEST_F(EbpfKernel, LostCountsTheCoreAndTheKernel) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_TTY)) << strerror(errno);
  plexon_queue_stats before{}, after{}, again{};
  uint64_t kernel_before = 0, kernel_after = 0, kernel_again = 0;
  ASSERT_EQ(plexon_queue_get_stats(&q_, &before), 0);
  ASSERT_EQ(ebpf_backend_counts(&q_, nullptr, &kernel_before), 0);

  raw_event *pidless = raw_event_alloc(RAW_EXIT);
  ASSERT_NE(pidless, nullptr);
  EXPECT_EQ(raw_event_submit(&q_, pidless), -1);

  pid_t child = fork();
  if (child == 0) {
    alarm(20);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      _exit(1);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (slave < 0)
      _exit(2);
    std::string data(8192, 'z');
    char sink[65536];
    // Twice the ring's size of output; each write is one record at least as long as its bytes.
    uint64_t left = 2ull * ebpf_ringbuf_size(static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)));
    while (left > 0) {
      ssize_t n = write(slave, data.data(), data.size());
      if (n < 0 && errno != EAGAIN)
        _exit(3);
      if (n > 0)
        left -= std::min(left, static_cast<uint64_t>(n));
      while (read(master, sink, sizeof(sink)) > 0) {
      }
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(plexon_queue_get_stats(&q_, &after), 0);
  ASSERT_EQ(ebpf_backend_counts(&q_, nullptr, &kernel_after), 0);
  EXPECT_GT(kernel_after, kernel_before) << "the ring never filled";
  EXPECT_EQ(after.lost - before.lost, 1 + (kernel_after - kernel_before));

  ASSERT_EQ(plexon_queue_get_stats(&q_, &again), 0);
  ASSERT_EQ(ebpf_backend_counts(&q_, nullptr, &kernel_again), 0);
  EXPECT_EQ(again.lost - after.lost, kernel_again - kernel_after);
}

TEST_F(EbpfKernel, ClassesWithoutProbesAreLeftOut) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_MODULE_LOAD | PLEXON_QF_TTY | PLEXON_QF_MPROTECT |
                   PLEXON_QF_PTRACE | PLEXON_QF_SHM | PLEXON_QF_GETPID))
      << strerror(errno);
  EXPECT_GE(ebpf_backend_set(&q_), 0);
  pid_t child = fork();
  if (child == 0) {
    getpid();
    _exit(0);
  }
  waitpid(child, nullptr, 0);
  const uint32_t c = static_cast<uint32_t>(child);
  Collect([&](const std::vector<Seen> &seen) { return (Bits(seen, c) & PLEXON_EVENT_EXIT) != 0; });
  EXPECT_TRUE(Bits(seen_, c) & PLEXON_EVENT_EXIT);
  EXPECT_TRUE(Bits(seen_, c) & PLEXON_EVENT_GETPID);
}

TEST_F(EbpfKernel, TrustedProcessIsSilentAndForgottenAtExit) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_FILE)) << strerror(errno);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const std::string path = dir_ + "/trusted";
  pid_t child = RunIsolated(dir_, -1, [&](int) {
    char b;
    close(go[1]);
    if (read(go[0], &b, 1) != 1)
      return 1;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    return fd >= 0 ? 0 : 2;
  });
  close(go[0]);
  const uint32_t c = static_cast<uint32_t>(child);
  ASSERT_EQ(plexon_queue_add_trusted_pid(&q_, child), 0);
  EXPECT_TRUE(ebpf_backend_is_trusted(&q_, c));
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Collect([&](const std::vector<Seen> &seen) { return (Bits(seen, c) & PLEXON_EVENT_EXIT) != 0; });
  EXPECT_TRUE(Bits(seen_, c) & PLEXON_EVENT_EXIT) << "process events of trusted pids still come";
  EXPECT_FALSE(Has(seen_, [&](const Seen &s) { return s.path == path; }));
  EXPECT_FALSE(ebpf_backend_is_trusted(&q_, c)) << "a reused pid would be trusted";
}

// Creates NAME in DIR, writes and truncates it, renames and removes it: each kind of file
// record once. 0, or the step that failed.
int FileCalls(const std::string &dir, const std::string &name) {
  const std::string created = dir + "/" + name + ".c", renamed = dir + "/" + name + ".r";
  int fd = open(created.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return 1;
  const bool written = write(fd, "x", 1) == 1 && ftruncate(fd, 0) == 0;
  close(fd);
  if (!written)
    return 2;
  if (rename(created.c_str(), renamed.c_str()) != 0 || unlink(renamed.c_str()) != 0)
    return 3;
  return 0;
}

// The queue's own process, on any of its threads, and a trusted process leave no file record in
// the ring, not even the modifications that the conversion would drop; another process making
// the same calls leaves all of them.
TEST_F(EbpfKernel, OwnAndTrustedProcessesLeaveNoFileRecords) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_FILE | PLEXON_QF_BYPASS)) << strerror(errno);

  ASSERT_EQ(FileCalls(dir_, "own-main"), 0);
  int thread_result = -1;
  std::thread([&] { thread_result = FileCalls(dir_, "own-thread"); }).join();
  ASSERT_EQ(thread_result, 0);

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t trusted = RunIsolated(dir_, -1, [&](int) {
    char b;
    close(go[1]);
    return read(go[0], &b, 1) == 1 ? FileCalls(dir_, "trusted") : 10;
  });
  close(go[0]);
  ASSERT_EQ(plexon_queue_add_trusted_pid(&q_, trusted), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  waitpid(trusted, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pid_t other = RunIsolated(dir_, -1, [&](int) { return FileCalls(dir_, "other"); });
  waitpid(other, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const uint64_t file_kinds = EBPF_EVENT_FILE_CREATE | EBPF_EVENT_FILE_MODIFY |
                              EBPF_EVENT_FILE_RENAME | EBPF_EVENT_FILE_DELETE;
  std::map<uint32_t, std::set<uint64_t>> kinds_by_tgid;
  // The other process's records come after those of the calls made before it.
  CollectRecords([&](const void *record, size_t size) {
    ebpf_event_header h;
    ebpf_pid_info pids;
    if (size < sizeof(h) + sizeof(pids))
      return false;
    memcpy(&h, record, sizeof(h));
    memcpy(&pids, static_cast<const char *>(record) + sizeof(h), sizeof(pids));
    if (h.type & file_kinds)
      kinds_by_tgid[pids.tgid].insert(h.type);
    return kinds_by_tgid[static_cast<uint32_t>(other)].count(EBPF_EVENT_FILE_DELETE) != 0;
  });
  const std::set<uint64_t> all = {EBPF_EVENT_FILE_CREATE, EBPF_EVENT_FILE_MODIFY,
                                  EBPF_EVENT_FILE_RENAME, EBPF_EVENT_FILE_DELETE};
  EXPECT_EQ(kinds_by_tgid[static_cast<uint32_t>(other)], all);
  EXPECT_TRUE(kinds_by_tgid[static_cast<uint32_t>(getpid())].empty());
  EXPECT_TRUE(kinds_by_tgid[static_cast<uint32_t>(trusted)].empty());
}

// On loopback the end of another process's connection is often handled while the queue's own
// process runs, sending the last segment: the other process's close is still recorded.
TEST_F(EbpfKernel, AConnectionEndedFromTheOwnProcessIsStillRecorded) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_SOCK | PLEXON_QF_BYPASS)) << strerror(errno);
  int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lst, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(lst, 1), 0);
  ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    alarm(20);
    close(done[1]);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        write(fd, "hello", 5) != 5)
      _exit(1);
    // The child ends its side first; the own process's close then finishes the connection.
    close(fd);
    char b;
    _exit(read(done[0], &b, 1) >= 0 ? 0 : 2);
  }
  close(done[0]);
  int acc = accept(lst, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  char buf[8];
  while (read(acc, buf, sizeof(buf)) > 0) {
  }
  close(acc);
  close(lst);
  const uint32_t c = static_cast<uint32_t>(child);
  bool closed = false;
  CollectRecords([&](const void *record, size_t size) {
    ebpf_net_event net;
    if (size < sizeof(net))
      return false;
    memcpy(&net, record, sizeof(net));
    closed = net.hdr.type == EBPF_EVENT_NETWORK_CONNECTION_CLOSED && net.pids.tgid == c &&
             net.net.dport == ntohs(sa.sin_port);
    return closed;
  });
  close(done[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(closed);
}

// Once open, the object is closed: no program descriptor is left, and of the maps only the ring,
// its counters and the trusted pids. Closing the queue leaves no descriptor behind.
TEST_F(EbpfKernel, OnceOpenOnlyTheLinksAndTheMapsInUseStayOpen) {
  const int fds = plexon_test::OpenFds();
  const auto anon = plexon_test::AnonFds();
  ASSERT_EQ(anon.count("bpf-map"), 0u);
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_SOCK | PLEXON_QF_FILE)) << strerror(errno);
  auto open = plexon_test::AnonFds();
  EXPECT_EQ(open["bpf-map"], 3);
  EXPECT_EQ(open["bpf-prog"], 0);
  uint64_t sent = 0;
  ASSERT_EQ(ebpf_backend_counts(&q_, &sent, nullptr), 0);
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, nullptr, 0);
  const uint32_t c = static_cast<uint32_t>(child);
  Collect([&](const std::vector<Seen> &seen) { return (Bits(seen, c) & PLEXON_EVENT_EXIT) != 0; });
  EXPECT_TRUE(Bits(seen_, c) & PLEXON_EVENT_EXIT) << "the programs stay attached";
  uint64_t sent_after = 0;
  ASSERT_EQ(ebpf_backend_counts(&q_, &sent_after, nullptr), 0);
  EXPECT_GT(sent_after, sent);
  plexon_queue_close(&q_);
  open_ = false;
  EXPECT_EQ(plexon_test::OpenFds(), fds);
  EXPECT_EQ(plexon_test::AnonFds(), anon);
}

// The trusted-pid map is written and read through the back end's own descriptor.
TEST_F(EbpfKernel, TrustedPidsAreAddedAndCleared) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF)) << strerror(errno);
  const int32_t pids[] = {1, 4242, INT32_MAX};
  const uint32_t stranger = 4243;
  for (int round = 0; round < 2; round++) {
    for (int32_t pid : pids)
      ASSERT_EQ(plexon_queue_add_trusted_pid(&q_, pid), 0) << pid;
    for (int32_t pid : pids)
      EXPECT_TRUE(ebpf_backend_is_trusted(&q_, static_cast<uint32_t>(pid))) << pid;
    EXPECT_FALSE(ebpf_backend_is_trusted(&q_, stranger));
    ASSERT_EQ(plexon_queue_clear_trusted_pids(&q_), 0);
    for (int32_t pid : pids)
      EXPECT_FALSE(ebpf_backend_is_trusted(&q_, static_cast<uint32_t>(pid))) << pid;
  }
}

TEST_F(EbpfKernel, BypassHandsOutTheRecordsThemselves) {
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.flags = PLEXON_QF_EBPF | PLEXON_QF_BYPASS;
  ASSERT_EQ(plexon_queue_open(&q_, &attr), 0) << strerror(errno);
  open_ = true;
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  waitpid(child, nullptr, 0);
  bool fork_seen = false, exit_seen = false;
  uint64_t until = NowMs() + 5000;
  while (NowMs() < until && !(fork_seen && exit_seen)) {
    plexon_event *ev = plexon_queue_get_event1(&q_);
    if (ev == nullptr) {
      plexon_queue_block(&q_);
      continue;
    }
    ASSERT_EQ(ev->events, static_cast<uint64_t>(PLEXON_EVENT_BYPASS));
    ASSERT_NE(ev->bypass, nullptr);
    ebpf_event_header h;
    memcpy(&h, ev->bypass, sizeof(h));
    if (h.type == EBPF_EVENT_PROCESS_FORK) {
      ebpf_process_fork_event f;
      memcpy(&f, ev->bypass, sizeof(f));
      fork_seen |= f.child_pids.tgid == static_cast<uint32_t>(child);
    } else if (h.type == EBPF_EVENT_PROCESS_EXIT) {
      ebpf_process_exit_event x;
      memcpy(&x, ev->bypass, sizeof(x));
      exit_seen |= x.pids.tgid == static_cast<uint32_t>(child);
    }
  }
  EXPECT_TRUE(fork_seen);
  EXPECT_TRUE(exit_seen);
}

// The packet and socket programs sit at the cgroup2 root: a DNS exchange and a TCP connection on
// loopback must pass them, and the DNS packets come out as packets of the process that sent them.
TEST_F(EbpfKernel, DnsPacketsPassAndAreReported) {
  int probe = cgroup2_open_fd();
  if (probe < 0)
    GTEST_SKIP() << "no cgroup2 mount";
  close(probe);
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_DNS)) << strerror(errno);
  pid_t child = RunIsolated(dir_, -1, [](int) {
    int srv = socket(AF_INET, SOCK_DGRAM, 0), cli = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char query[64] = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01}, in[128];
    if (bind(srv, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
      return 1;
    if (sendto(cli, query, sizeof(query), 0, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) !=
        static_cast<ssize_t>(sizeof(query)))
      return 2;
    if (recv(srv, in, sizeof(in), 0) != static_cast<ssize_t>(sizeof(query)))
      return 3;
    int lst = socket(AF_INET, SOCK_STREAM, 0), tcp = socket(AF_INET, SOCK_STREAM, 0);
    socklen_t len = sizeof(sa);
    sa.sin_port = 0;
    if (bind(lst, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(lst, 1) != 0 ||
        getsockname(lst, reinterpret_cast<sockaddr *>(&sa), &len) != 0 ||
        connect(tcp, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
      return 4;
    return 0;
  });
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the exchange was blocked";
  const uint32_t c = static_cast<uint32_t>(child);
  auto packet = [&](const Seen &s) { return (s.events & PLEXON_EVENT_PACKET) && s.pid == c; };
  Collect([&](const std::vector<Seen> &seen) { return Has(seen, packet); });
  EXPECT_TRUE(Has(seen_, packet));
}

TEST_F(EbpfKernel, SessionAndCredentialChanges) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF)) << strerror(errno);
  pid_t child = fork();
  if (child == 0) {
    if (setsid() < 0 || setresgid(4321, 4321, 4321) != 0 || setresuid(1234, 1234, 1234) != 0)
      _exit(1);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const uint32_t c = static_cast<uint32_t>(child);
  auto changes = [&](const std::vector<Seen> &seen) {
    uint32_t bits = 0;
    for (const Seen &s : seen)
      if (s.pid == c)
        bits |= s.id_change;
    return bits;
  };
  const uint32_t all = PLEXON_ID_CHANGE_SID | PLEXON_ID_CHANGE_UIDS | PLEXON_ID_CHANGE_GIDS;
  Collect([&](const std::vector<Seen> &seen) {
    return changes(seen) == all && (Bits(seen, c) & PLEXON_EVENT_EXIT);
  });
  EXPECT_EQ(changes(seen_), all);
  EXPECT_TRUE(Has(seen_, [&](const Seen &s) {
    return s.pid == c && (s.id_change & PLEXON_ID_CHANGE_UIDS) && s.uid == 1234 && s.gid == 4321;
  }));
}

// A change of protections (previous and new) on anonymous memory is reported once per process:
// the last call repeats the first and writes nothing.
TEST_F(EbpfKernel, MprotectIsReportedOncePerChange) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_MPROTECT)) << strerror(errno);
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  pid_t child = fork();
  if (child == 0) {
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint64_t addr = reinterpret_cast<uintptr_t>(p);
    const int prots[] = {PROT_READ, PROT_READ, PROT_READ | PROT_WRITE, PROT_READ};
    for (int prot : prots)
      if (mprotect(p, 4096, prot) != 0)
        _exit(1);
    _exit(write(pfd[1], &addr, sizeof(addr)) == sizeof(addr) ? 0 : 2);
  }
  close(pfd[1]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  uint64_t addr = 0;
  ASSERT_EQ(read(pfd[0], &addr, sizeof(addr)), static_cast<ssize_t>(sizeof(addr)));
  close(pfd[0]);
  const uint32_t c = static_cast<uint32_t>(child);
  auto changes = [&](const std::vector<Seen> &seen) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const Seen &s : seen)
      if (s.pid == c && s.vm_start == addr)
        out.emplace_back(s.prev_prot, s.eff_prot);
    return out;
  };
  Collect([&](const std::vector<Seen> &seen) { return (Bits(seen, c) & PLEXON_EVENT_EXIT) != 0; });
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {PROT_READ | PROT_WRITE, PROT_READ},
      {PROT_READ, PROT_READ},
      {PROT_READ, PROT_READ | PROT_WRITE}};
  EXPECT_EQ(changes(seen_), want);
}

// A write of 10,000 bytes to a pseudo-terminal comes out as 8,192 bytes of output and the
// count of the rest.
TEST_F(EbpfKernel, TerminalOutputIsCutAt8192Bytes) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_TTY)) << strerror(errno);
  pid_t child = fork();
  if (child == 0) {
    alarm(10);
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      _exit(1);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    std::string data(10000, 'z');
    if (slave < 0 || write(slave, data.data(), data.size()) != 10000)
      _exit(2);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const uint32_t c = static_cast<uint32_t>(child);
  auto cut = [&](const Seen &s) {
    return s.pid == c && s.tty_length == 8192 && s.tty_truncated == 1808 && s.tty_major == 136;
  };
  Collect([&](const std::vector<Seen> &seen) { return Has(seen, cut); });
  EXPECT_TRUE(Has(seen_, cut));
}

TEST_F(EbpfKernel, MemfdAndSharedMemory) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_SHM)) << strerror(errno);
  pid_t child = fork();
  if (child == 0) {
    int fd = memfd_create("plexon-test", MFD_CLOEXEC);
    int id = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
    if (fd < 0 || id < 0)
      _exit(1);
    shmctl(id, IPC_RMID, nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const uint32_t c = static_cast<uint32_t>(child);
  auto memfd = [&](const Seen &s) {
    return s.pid == c && s.shm_kind == 3 && s.shm_path == "memfd:plexon-test";
  };
  auto shm = [&](const Seen &s) { return s.pid == c && s.shm_kind == 1 && s.shm_size == 8192; };
  Collect([&](const std::vector<Seen> &seen) { return Has(seen, memfd) && Has(seen, shm); });
  EXPECT_TRUE(Has(seen_, memfd));
  EXPECT_TRUE(Has(seen_, shm));
}

// A tracer attaching to a process that is not its child is reported with the target's pid.
TEST_F(EbpfKernel, PtraceAttachToAStranger) {
  ASSERT_TRUE(Open(PLEXON_QF_EBPF | PLEXON_QF_PTRACE)) << strerror(errno);
  pid_t target = fork();
  if (target == 0) {
    pause();
    _exit(0);
  }
  pid_t tracer = fork();
  if (tracer == 0) {
    if (ptrace(PTRACE_ATTACH, target, nullptr, nullptr) != 0)
      _exit(1);
    waitpid(target, nullptr, 0);
    ptrace(PTRACE_DETACH, target, nullptr, nullptr);
    _exit(0);
  }
  int status = 0;
  waitpid(tracer, &status, 0);
  kill(target, SIGKILL);
  waitpid(target, nullptr, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto attach = [&](const Seen &s) {
    return s.pid == static_cast<uint32_t>(tracer) && s.ptrace_pid == target &&
           s.ptrace_request == PTRACE_ATTACH;
  };
  Collect([&](const std::vector<Seen> &seen) { return Has(seen, attach); });
  EXPECT_TRUE(Has(seen_, attach));
}

}  // namespace
