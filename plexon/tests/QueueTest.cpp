#include "PlexonTestQueue.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace plexon_test {
namespace {

TEST(QueueAttrTest, DefaultsAreTheDocumentedOnes) {
  plexon_queue_attr a;
  memset(&a, 0x5a, sizeof(a));
  plexon_queue_default_attr(&a);
  EXPECT_EQ(a.flags, PLEXON_QF_EBPF);
  EXPECT_EQ(a.max_length, 10000);
  EXPECT_EQ(a.cache_grace_time, 4000);
  EXPECT_EQ(a.hold_time, 1000);
  EXPECT_EQ(a.max_env, 4096u);
  EXPECT_EQ(a.kubefd, -1);
  EXPECT_EQ(a.ruleset, nullptr);
}

TEST(QueueAttrTest, ValidationRefusesWithoutTouchingTheStorage) {
  struct Case {
    const char *name;
    int32_t flags;
    int32_t max_length;
    int32_t hold;
    int32_t grace;
    int32_t kubefd;
    bool ok;
  } cases[] = {
      {"hold 9", 0x4, 10000, 9, 4000, -1, false},
      {"hold 10", 0x4, 10000, 10, 4000, -1, true},
      {"max_length 0", 0x4, 0, 1000, 4000, -1, false},
      {"grace -1", 0x4, 10000, 1000, -1, -1, false},
      {"two back ends", 0x6, 10000, 1000, 4000, -1, false},
      {"no back end", 0x10, 10000, 1000, 4000, -1, false},
      {"sarnet alone", 0x4000, 10000, 1000, 4000, -1, true},
      {"bypass", 0x84, 0, 1000, 4000, -1, true},
      {"bypass with entry leaders", 0x94, 10000, 1000, 4000, -1, false},
      {"bypass with reduced table", 0x8c, 10000, 1000, 4000, -1, false},
      {"bypass with kube", 0x84, 10000, 1000, 4000, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    plexon_queue_attr a;
    plexon_queue_default_attr(&a);
    a.flags = c.flags;
    a.max_length = c.max_length;
    a.hold_time = c.hold;
    a.cache_grace_time = c.grace;
    a.kubefd = c.kubefd;
    plexon_queue q;
    memset(&q, 0x77, sizeof(q));
    errno = 0;
    int rc = plexon_test_queue_open(&q, &a);
    if (c.ok) {
      ASSERT_EQ(rc, 0) << strerror(errno);
      if (c.flags & PLEXON_QF_BYPASS) {
        EXPECT_EQ(q.max_length, 1u);
      }
      plexon_queue_close(&q);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(reinterpret_cast<unsigned char *>(&q)[0], 0x77);
    }
  }
}

TEST(QueueAttrTest, BypassRewritesTheCallersMaxLength) {
  // Only the ebpf back end carries a bypass queue. With no descriptor left to open, the open
  // stops at its epoll descriptor, before any back end is touched, but the attributes were
  // accepted and rewritten first.
  plexon_queue_attr a;
  plexon_queue_default_attr(&a);
  a.flags = PLEXON_QF_EBPF | PLEXON_QF_BYPASS;
  plexon_queue q;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  int rc = plexon_queue_open(&q, &a);
  int err = errno;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EMFILE);
  EXPECT_EQ(a.max_length, 1);
  EXPECT_EQ(q.epollfd, -1);
}

TEST(QueueAttrTest, BackEndsTheKernelRefusesLeaveNothingOpen) {
  for (int32_t flags : {PLEXON_QF_KPROBE, PLEXON_QF_SARNET}) {
    SCOPED_TRACE(flags);
    plexon_queue_attr a;
    plexon_queue_default_attr(&a);
    a.flags = flags;
    plexon_queue q;
    if (plexon_queue_open(&q, &a) == 0) {
      plexon_queue_close(&q);
      continue;  // a kernel that has kprobe events or loads LSM programs
    }
    EXPECT_NE(errno, 0);
    EXPECT_NE(errno, ENOTSUP);
    EXPECT_EQ(q.epollfd, -1);
    EXPECT_EQ(q.processes.root, nullptr);
    EXPECT_EQ(q.backend, nullptr);
    plexon_queue_close(&q);  // a failed open left nothing to release twice
  }
}

TEST(QueueAttrTest, KubernetesDescriptorsThatCannotBeWatchedFailTheOpen) {
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  struct Case {
    const char *what;
    int fd;
    int err;
  } cases[] = {
      {"closed descriptor", 9999, EBADF},
      {"descriptor that epoll refuses", devnull, EPERM},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    plexon_queue_attr a;
    plexon_queue_default_attr(&a);
    a.kubefd = c.fd;
    plexon_queue q;
    errno = 0;
    EXPECT_EQ(plexon_test_queue_open(&q, &a), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(q.pkube, nullptr);
    EXPECT_EQ(q.epollfd, -1);
  }
  close(devnull);
}

TEST(QueueVerbosityTest, EnvironmentSetsTheLevel) {
  struct Case {
    const char *value;
    int level;
  } cases[] = {{"", 0}, {"7", 7}, {"1000", 1000}, {"1001", 1000}, {"loud", 1000}, {"0", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    plexon_set_verbosity(3);
    setenv("PLEXON_VERBOSE", c.value, 1);
    plexon_verbosity_from_env();
    EXPECT_EQ(plexon_verbosity(), c.level);
  }
  unsetenv("PLEXON_VERBOSE");
  plexon_set_verbosity(5);
  plexon_verbosity_from_env();
  EXPECT_EQ(plexon_verbosity(), 5);
  plexon_set_verbosity(0);
}

TEST(QueueNullTest, InitNullGivesAnInertQueue) {
  plexon_queue q;
  memset(&q, 0x33, sizeof(q));
  plexon_queue_init_null(&q);
  EXPECT_EQ(q.max_length, 1u);
  EXPECT_EQ(plexon_queue_get_epollfd(&q), -1);
  EXPECT_EQ(plexon_queue_populate(&q), 0);
  EXPECT_EQ(plexon_queue_get_event1(&q), nullptr);
  EXPECT_EQ(plexon_queue_block(&q), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plexon_queue_add_trusted_pid(&q, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plexon_queue_clear_trusted_pids(&q), -1);
  EXPECT_EQ(errno, EINVAL);
  plexon_queue_close(&q);
}

TEST(QueueEpochTest, BoottimeEpochIsWallClockMinusBoottime) {
  int64_t e = plexon_boottime_epoch();
  ASSERT_GT(e, 0);
  int64_t wall = static_cast<int64_t>(plexon_clock_ns(CLOCK_REALTIME));
  int64_t boot = static_cast<int64_t>(plexon_clock_ns(CLOCK_BOOTTIME));
  EXPECT_LT(std::llabs(wall - boot - e), 50 * static_cast<int64_t>(kMs));
}

class QueueTest : public TestQueue {};

TEST_F(QueueTest, OpenScrapesThisHost) {
  Open(PLEXON_QF_EBPF | PLEXON_QF_ENTRY_LEADER);
  plexon_process *self = plexon_process_lookup(&q_, static_cast<uint32_t>(getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, static_cast<uint32_t>(getppid()));
  EXPECT_EQ(self->uid, getuid());
  EXPECT_TRUE(self->flags & PLEXON_PROCESS_PROC);
  EXPECT_GT(self->time_boot, 0u);
  EXPECT_EQ(strlen(self->entity_id), 16u);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  ASSERT_NE(self->exe, nullptr);
  EXPECT_STREQ(self->exe, exe);
  ASSERT_NE(self->cmdline, nullptr);
  char cmdline[4096] = {};
  ssize_t n = read_file_at(AT_FDCWD, "/proc/self/cmdline", cmdline, sizeof(cmdline));
  ASSERT_GT(n, 0);
  EXPECT_EQ(self->cmdline_len, static_cast<uint64_t>(n) + 1);
  EXPECT_EQ(memcmp(self->cmdline, cmdline, self->cmdline_len), 0);
  EXPECT_NE(self->mnt_inonum, 0u);
  EXPECT_NE(self->cgroup, nullptr);

  plexon_process *parent = plexon_process_lookup(&q_, self->ppid);
  ASSERT_NE(parent, nullptr);
  EXPECT_TRUE(parent->flags & PLEXON_PROCESS_PROC);

  EXPECT_NE(self->entry_leader_type, static_cast<uint32_t>(PLEXON_EL_UNKNOWN));
  EXPECT_NE(plexon_process_lookup(&q_, self->entry_leader), nullptr);
  if (getsid(0) != getpid()) {
    EXPECT_EQ(self->entry_leader_type, parent->entry_leader_type);
    EXPECT_EQ(self->entry_leader, parent->entry_leader);
  }
  plexon_process *init = plexon_process_lookup(&q_, 1);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->entry_leader_type, static_cast<uint32_t>(PLEXON_EL_INIT));

  // The environment is bounded by max_env and ends with a NUL.
  ASSERT_NE(self->env, nullptr);
  EXPECT_LE(self->env_len, 4096u);
  EXPECT_EQ(self->env[self->env_len - 1], '\0');

  EXPECT_NE(q_.sysinfo.hostname, nullptr);
  EXPECT_NE(q_.sysinfo.sysname, nullptr);
  EXPECT_EQ(Stats().backend, static_cast<uint32_t>(PLEXON_QF_EBPF));
  EXPECT_NE(plexon_user_lookup(&q_, 0), nullptr);
  EXPECT_STREQ(plexon_user_lookup(&q_, 0)->name, "root");
  EXPECT_NE(plexon_group_lookup(&q_, 0), nullptr);
  EXPECT_EQ(plexon_user_lookup(&q_, 4000000001u), nullptr);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(QueueTest, ProcessIteratorWalksPidsInOrder) {
  Open();
  plexon_process_iter it;
  plexon_process_iter_init(&it, &q_);
  uint32_t last = 0;
  int n = 0;
  bool self = false;
  while (plexon_process *p = plexon_process_iter_next(&it)) {
    EXPECT_GT(p->pid, last);
    last = p->pid;
    self |= p->pid == static_cast<uint32_t>(getpid());
    n++;
  }
  EXPECT_TRUE(self);
  EXPECT_GE(n, 2);
}

TEST_F(QueueTest, InjectedRecordsComeOutInTimeOrderAfterTheHold) {
  Open();
  const uint64_t t = base_;
  // Arrival order differs from time order, and the pids differ so that nothing merges.
  Inject(File(kPid + 3, t + 30, "/tmp/c", 3, PLEXON_FILE_CREATE));
  Inject(Fork(kPid + 1, 1, t + 10));
  Inject(Exit(kPid + 4, t + 40, 0));
  Inject(File(kPid + 2, t + 20, "/tmp/b", 2, PLEXON_FILE_CREATE));

  EXPECT_TRUE(Drain(t + 999 * kMs).empty()) << "held while younger than the hold time";
  std::vector<Taken> out = Drain(t + 1040 * kMs);
  ASSERT_EQ(out.size(), 4u);
  uint64_t times[] = {t + 10, t + 20, t + 30, t + 40};
  for (size_t i = 0; i < 4; i++)
    EXPECT_EQ(out[i].time, times[i]);
  EXPECT_EQ(out[0].pid, kPid + 1);
  EXPECT_EQ(out[1].path, "/tmp/b");
  EXPECT_EQ(out[1].pid, 0u) << "a file event does not create its process";
  EXPECT_EQ(out[2].path, "/tmp/c");
  EXPECT_EQ(out[3].pid, kPid + 4);
  EXPECT_EQ(out[0].events, static_cast<uint64_t>(PLEXON_EVENT_FORK));
  EXPECT_EQ(out[1].events, static_cast<uint64_t>(PLEXON_EVENT_FILE));
  EXPECT_EQ(out[3].events, static_cast<uint64_t>(PLEXON_EVENT_EXIT));
  plexon_queue_stats s = Stats();
  EXPECT_EQ(s.insertions, 4u);
  EXPECT_EQ(s.removals, 4u);
  EXPECT_EQ(s.non_aggregations, 4u);
  EXPECT_EQ(s.aggregations, 0u);
  EXPECT_EQ(s.lost, 0u);
}

TEST_F(QueueTest, EqualTimesKeepArrivalOrderOneNanosecondApart) {
  Open();
  Inject(Fork(kPid + 1, 1, base_));
  Inject(Fork(kPid + 2, 1, base_));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].pid, kPid + 1);
  EXPECT_EQ(out[1].pid, kPid + 2);
  EXPECT_EQ(out[1].time, base_ + 1);
}

TEST_F(QueueTest, EpollDescriptorIsReadableWhileRecordsWait) {
  Open();
  int efd = plexon_queue_get_epollfd(&q_);
  ASSERT_GE(efd, 0);
  epoll_event ev;
  EXPECT_EQ(epoll_wait(efd, &ev, 1, 0), 0);
  Inject(Fork(kPid, 1, base_));
  EXPECT_EQ(epoll_wait(efd, &ev, 1, 0), 1);
  EXPECT_EQ(plexon_queue_block(&q_), 0);
  EXPECT_EQ(plexon_queue_get_event1(&q_), nullptr);  // drained into the queue, still held
  EXPECT_EQ(epoll_wait(efd, &ev, 1, 0), 0);
  EXPECT_EQ(q_.length, 1u);
}

TEST(QueueHoldTest, HoldShrinksWithTheFillLevel) {
  struct Case {
    uint32_t max_length;
    uint32_t hold_time;
    uint32_t length;
    uint64_t not_due_ms;  // age that is still held (UINT64_MAX: none)
    uint64_t due_ms;
  } cases[] = {
      {10000, 1000, 200, 999, 1000},   {10000, 1000, 999, 999, 1000},
      {10000, 1000, 1000, 900, 901},   {10000, 1000, 5000, 500, 501},
      {10000, 1000, 8999, 101, 102},   {10000, 1000, 9000, UINT64_MAX, 0},
      {100, 1000, 50, 500, 501},       {100, 1000, 9, 999, 1000},
      {100, 1000, 89, 110, 111},       {100, 1000, 90, UINT64_MAX, 0},
      {5, 1000, 0, UINT64_MAX, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_length << "/" << c.hold_time << "/" << c.length);
    plexon_queue q;
    plexon_queue_init_null(&q);
    q.max_length = c.max_length;
    q.hold_time = c.hold_time;
    q.length = c.length;
    raw_event r{};
    r.time = 10000 * kMs;
    if (c.not_due_ms != UINT64_MAX) {
      EXPECT_FALSE(raw_event_due(&q, &r, r.time + c.not_due_ms * kMs));
    }
    EXPECT_TRUE(raw_event_due(&q, &r, r.time + c.due_ms * kMs));
  }
  plexon_queue q;
  plexon_queue_init_null(&q);
  q.max_length = 10000;
  q.hold_time = 1000;
  raw_event future{};
  future.time = 5000 * kMs;
  EXPECT_FALSE(raw_event_due(&q, &future, 1000 * kMs)) << "a time in the future has age 0";
}

TEST_F(QueueTest, FullTableMergesTheLifeOfAProcess) {
  Open();
  Inject(Fork(kPid, 1, base_));
  Inject(Comm(kPid, base_ + 1, "worker"));
  Inject(Exec(kPid, base_ + 2, "/usr/bin/true", std::string("true\0-x\0", 8)));
  Inject(Exit(kPid, base_ + 3, 7));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].events, static_cast<uint64_t>(PLEXON_EVENT_FORK | PLEXON_EVENT_SETPROCTITLE |
                                                 PLEXON_EVENT_EXEC | PLEXON_EVENT_EXIT));
  EXPECT_EQ(out[0].time, base_);
  plexon_process *p = plexon_process_lookup(&q_, kPid);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->exe, "/usr/bin/true");
  EXPECT_EQ(p->exit_code, 7);
  EXPECT_TRUE(p->flags & PLEXON_PROCESS_EXIT);
  EXPECT_EQ(p->cmdline_len, 8u);
  plexon_cmdline_iter it;
  plexon_cmdline_iter_init(&it, p->cmdline, p->cmdline_len);
  EXPECT_STREQ(plexon_cmdline_iter_next(&it), "true");
  EXPECT_STREQ(plexon_cmdline_iter_next(&it), "-x");
  EXPECT_EQ(plexon_cmdline_iter_next(&it), nullptr);
  plexon_queue_stats s = Stats();
  EXPECT_EQ(s.aggregations, 1u);
  EXPECT_EQ(s.removals, 4u);
  EXPECT_EQ(q_.length, 0u);
}

TEST_F(QueueTest, ReducedTableMergesOnlyTheComm) {
  Open(PLEXON_QF_EBPF | PLEXON_QF_MIN_AGG);
  Inject(Fork(kPid, 1, base_));
  Inject(Comm(kPid, base_ + 1, "worker"));
  Inject(Exec(kPid, base_ + 2, "/usr/bin/true", std::string("true\0", 5)));
  Inject(Exit(kPid, base_ + 3, 0));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].events, static_cast<uint64_t>(PLEXON_EVENT_FORK | PLEXON_EVENT_SETPROCTITLE));
  EXPECT_EQ(out[1].events, static_cast<uint64_t>(PLEXON_EVENT_EXEC));
  EXPECT_EQ(out[2].events, static_cast<uint64_t>(PLEXON_EVENT_EXIT));
}

TEST_F(QueueTest, IdChangeStopsTheExecFromMergingIntoTheFork) {
  Open();
  Inject(Fork(kPid, 1, base_));
  Inject(IdChange(kPid, base_ + 1, PLEXON_ID_CHANGE_UIDS));
  Inject(IdChange(kPid, base_ + 2, PLEXON_ID_CHANGE_GIDS));
  Inject(Exec(kPid, base_ + 3, "/bin/sh", std::string("sh\0", 3)));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].events, static_cast<uint64_t>(PLEXON_EVENT_FORK | PLEXON_EVENT_ID_CHANGE));
  EXPECT_EQ(out[0].id_change, static_cast<uint32_t>(PLEXON_ID_CHANGE_UIDS | PLEXON_ID_CHANGE_GIDS));
  EXPECT_EQ(out[1].events, static_cast<uint64_t>(PLEXON_EVENT_EXEC));
}

TEST_F(QueueTest, AnotherPidInBetweenDoesNotBreakTheRun) {
  Open();
  Inject(Fork(kPid, 1, base_));
  Inject(Fork(kPid + 1, 1, base_ + 1));
  Inject(Exit(kPid, base_ + 2, 0));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].pid, kPid);
  EXPECT_EQ(out[0].events, static_cast<uint64_t>(PLEXON_EVENT_FORK | PLEXON_EVENT_EXIT));
  EXPECT_EQ(out[1].pid, kPid + 1);
}

TEST_F(QueueTest, OnlyRecordsPresentWhenTheOldestIsTakenMerge) {
  Open();
  Inject(Fork(kPid, 1, base_));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 1u);
  Inject(Exit(kPid, base_ + 5, 0));  // late: the fork already went out
  out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].events, static_cast<uint64_t>(PLEXON_EVENT_EXIT));
}

TEST_F(QueueTest, FileRecordsMergeByTheFileRule) {
  struct Case {
    const char *name;
    uint32_t op1, mode1, op2, mode2;
    uint64_t inode2;
    size_t events;
    uint32_t first_op;
  } cases[] = {
      {"create then modify", PLEXON_FILE_CREATE, 0644, PLEXON_FILE_MODIFY, 0644, 9, 1, 3},
      {"modify then remove", PLEXON_FILE_MODIFY, 0644, PLEXON_FILE_REMOVE, 0644, 9, 1, 6},
      {"remove then modify", PLEXON_FILE_REMOVE, 0644, PLEXON_FILE_MODIFY, 0644, 9, 2, 4},
      {"other inode", PLEXON_FILE_CREATE, 0644, PLEXON_FILE_MODIFY, 0644, 10, 2, 1},
      {"becomes executable", PLEXON_FILE_CREATE, 0644, PLEXON_FILE_MODIFY, 0755, 9, 2, 1},
      {"both executable", PLEXON_FILE_CREATE, 0700, PLEXON_FILE_MODIFY, 0755, 9, 1, 3},
      {"moved then modify", PLEXON_FILE_MOVE | PLEXON_FILE_MODIFY, 0644, PLEXON_FILE_MODIFY,
       0644, 9, 2, 10},
      {"create then create", PLEXON_FILE_CREATE, 0644, PLEXON_FILE_CREATE, 0644, 9, 2, 1},
  };
  Open();
  uint64_t t = base_;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Inject(File(kPid, t, "/tmp/a", 9, c.op1, c.mode1, PLEXON_FILE_CHANGE_CONTENT));
    Inject(File(kPid, t + 1, "/tmp/a2", c.inode2, c.op2, c.mode2, PLEXON_FILE_CHANGE_OWNER));
    t += 5000 * kMs;
    std::vector<Taken> out = Drain(t);
    ASSERT_EQ(out.size(), c.events);
    EXPECT_EQ(out[0].file_op, c.first_op);
  }
}

TEST_F(QueueTest, MergedFileEventCarriesTheLastRecord) {
  Open();
  Inject(File(kPid, base_, "/tmp/first", 9, PLEXON_FILE_CREATE, 0644, PLEXON_FILE_CHANGE_CONTENT));
  Inject(File(kPid, base_ + 1, "/tmp/last", 9, PLEXON_FILE_MODIFY, 0644,
              PLEXON_FILE_CHANGE_PERMISSIONS));
  SetTime(base_ + 1000 * kMs);
  plexon_event *ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev->file, nullptr);
  EXPECT_STREQ(ev->file->path, "/tmp/last");
  EXPECT_EQ(ev->file->op_mask, static_cast<uint32_t>(PLEXON_FILE_CREATE | PLEXON_FILE_MODIFY));
  EXPECT_EQ(ev->file->change_mask,
            static_cast<uint32_t>(PLEXON_FILE_CHANGE_CONTENT | PLEXON_FILE_CHANGE_PERMISSIONS));
  EXPECT_EQ(ev->time, base_);
}

TEST_F(QueueTest, TerminalWritesMergeUpTo4095Bytes) {
  struct Case {
    uint64_t first, second;
    uint16_t minor2;
    size_t events;
    int records;
  } cases[] = {
      {3000, 1200, 0, 2, 1},
      {3000, 1000, 0, 1, 2},
      {3000, 1095, 0, 1, 2},
      {3000, 1000, 1, 2, 1},
  };
  Open();
  uint64_t t = base_;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "+" << c.second);
    Inject(Tty(kPid, t, c.first));
    Inject(Tty(kPid, t + 1, c.second, 136, c.minor2));
    t += 5000 * kMs;
    std::vector<Taken> out = Drain(t);
    ASSERT_EQ(out.size(), c.events);
    EXPECT_EQ(out[0].tty_records, c.records);
  }
}

TEST_F(QueueTest, TruncatedTerminalRecordNeverMerges) {
  Open();
  raw_event *a = Tty(kPid, base_, 10);
  a->u.tty->truncated = 5;
  Inject(a);
  Inject(Tty(kPid, base_ + 1, 10));
  EXPECT_EQ(Drain(base_ + 2000 * kMs).size(), 2u);
}

TEST_F(QueueTest, SocketsOpenCloseAndAreCollectedAfterTheGraceTime) {
  Open();
  plexon_sockaddr l = Addr4("10.0.0.1", 40000), r = Addr4("192.0.2.7", 443);
  Inject(Fork(kPid, 1, base_));
  Inject(Conn(kPid, base_ + 10, l, r, PLEXON_CONN_CONNECT));
  Inject(Conn(kPid, base_ + 20, l, r, PLEXON_CONN_CLOSED, 100, 200));
  uint64_t t = base_ + 1020 * kMs;
  std::vector<Taken> out = Drain(t);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].events, static_cast<uint64_t>(PLEXON_EVENT_SOCK_CONN_ESTABLISHED));
  EXPECT_EQ(out[1].pid, kPid);
  EXPECT_EQ(out[2].events, static_cast<uint64_t>(PLEXON_EVENT_SOCK_CONN_CLOSED));
  plexon_socket *s = plexon_socket_lookup(&q_, &l, &r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bytes_received, 100u);
  EXPECT_EQ(s->bytes_sent, 200u);
  EXPECT_EQ(s->close_time, base_ + 20);
  EXPECT_EQ(s->established, base_ + 10);

  uint64_t gc_before = Stats().garbage_collections;
  Drain(t + 3999 * kMs);
  EXPECT_NE(plexon_socket_lookup(&q_, &l, &r), nullptr) << "inside the grace time";
  Drain(t + 4000 * kMs);
  EXPECT_EQ(plexon_socket_lookup(&q_, &l, &r), nullptr);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(Stats().garbage_collections, gc_before + 1);

  plexon_sockaddr v6 = l;
  v6.af = 10;
  EXPECT_EQ(plexon_socket_lookup(&q_, &v6, &r), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(QueueTest, ScrapedSocketConfirmedByItsOwnerMakesNoEvent) {
  Open();
  plexon_sockaddr l = Addr4("10.0.0.1", 40001), r = Addr4("192.0.2.7", 22);
  ASSERT_NE(socket_alloc_and_insert(&q_, &l, &r, PLEXON_CONN_SCRAPED, 0, 0, kPid, base_), nullptr);
  Inject(Conn(kPid, base_ + 1, l, r, PLEXON_CONN_ACCEPTED));
  Inject(Conn(kPid + 1, base_ + 2, l, r, PLEXON_CONN_CONNECT));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 1u) << "only the other pid's connect, which evicts the old socket";
  plexon_socket *s = plexon_socket_lookup(&q_, &l, &r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->pid_origin, kPid + 1);
  EXPECT_EQ(s->conn, static_cast<uint32_t>(PLEXON_CONN_CONNECT));
  EXPECT_EQ(Stats().lost, 0u);
}

TEST_F(QueueTest, InvalidConnectionKindIsDroppedAndCounted) {
  Open();
  Inject(Conn(kPid, base_, Addr4("10.0.0.1", 1), Addr4("10.0.0.2", 2), 9));
  Inject(Fork(kPid + 1, 1, base_ + 1));
  std::vector<Taken> out = Drain(base_ + 2000 * kMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].pid, kPid + 1);
  EXPECT_EQ(Stats().lost, 1u);
}

TEST_F(QueueTest, ExitedProcessIsCollectedAfterTheGraceTime) {
  Open();
  Inject(Fork(kPid, 1, base_));
  Inject(Exit(kPid, base_ + 1, 0));
  uint64_t t = base_ + 1000 * kMs;
  ASSERT_EQ(Drain(t).size(), 1u);
  for (uint64_t ms = 0; ms < 4000; ms += 500) {
    Drain(t + ms * kMs);
    ASSERT_NE(plexon_process_lookup(&q_, kPid), nullptr) << ms;
  }
  Drain(t + 4000 * kMs);
  EXPECT_EQ(plexon_process_lookup(&q_, kPid), nullptr);
}

// Pids the sweep's liveness check reports as gone.
std::vector<uint32_t> gone_pids;
int FakePidAlive(uint32_t pid) {
  return std::find(gone_pids.begin(), gone_pids.end(), pid) == gone_pids.end();
}

// A lost exit leaves a record behind; the sweep collects the records of pids that no longer
// exist and keeps every record whose process shows itself again.
TEST_F(QueueTest, RecordsOfGonePidsAreCollectedByTheSweep) {
  enum After { kNothing, kExec, kNewFork };
  struct Case {
    const char *name;
    bool gone;
    After after;
    bool kept;
  } cases[] = {
      {"gone, nothing after", true, kNothing, false},
      {"live, nothing after", false, kNothing, true},
      {"gone, then an exec of the pid", true, kExec, true},
      {"gone, then a new process on the pid", true, kNewFork, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    q_.pid_alive = FakePidAlive;
    gone_pids.clear();
    Inject(Fork(kPid, 1, base_));
    uint64_t t = base_ + 1000 * kMs;
    ASSERT_EQ(Drain(t).size(), 1u);
    if (c.gone)
      gone_pids.push_back(kPid);
    Drain(t + 30000 * kMs);
    ASSERT_NE(plexon_process_lookup(&q_, kPid), nullptr) << "no sweep within a minute";
    t += 61000 * kMs;
    Drain(t);
    ASSERT_NE(plexon_process_lookup(&q_, kPid), nullptr) << "the grace time of an exit";
    if (c.after == kExec)
      Inject(Exec(kPid, t, "/usr/bin/later", std::string("later\0", 6)));
    if (c.after == kNewFork)
      Inject(Fork(kPid, 1, t));
    if (c.after != kNothing) {
      ASSERT_EQ(Drain(t + 1000 * kMs).size(), 1u);
    }
    Drain(t + 10000 * kMs);
    plexon_process *p = plexon_process_lookup(&q_, kPid);
    EXPECT_EQ(p != nullptr, c.kept);
    if (p != nullptr && c.after == kExec) {
      EXPECT_STREQ(p->exe, "/usr/bin/later");
    }
    plexon_queue_close(&q_);
    open_ = false;
  }
  gone_pids.clear();
}

TEST_F(QueueTest, ReusedPidIsNotCollectedWithTheOldProcess) {
  Open();
  Inject(Fork(kPid, 1, base_));
  Inject(Exit(kPid, base_ + 1, 0));
  uint64_t t = base_ + 1000 * kMs;
  ASSERT_EQ(Drain(t).size(), 1u);
  raw_event *again = Fork(kPid, 1, t);
  again->u.task.cgroup = Dup("/system.slice/docker-abc.scope");
  Inject(again);
  ASSERT_EQ(Drain(t + 1000 * kMs).size(), 1u);
  plexon_process *p = plexon_process_lookup(&q_, kPid);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->flags & PLEXON_PROCESS_EXIT);
  EXPECT_STREQ(process_container_id(p), "docker://abc");
  Drain(t + 10000 * kMs);
  EXPECT_EQ(plexon_process_lookup(&q_, kPid), p) << "the live process keeps its record";
}

TEST_F(QueueTest, ReusedPidKeepsNothingOfTheDeadProcess) {
  Open();
  raw_event *first = Fork(kPid, 1, base_);
  first->u.task.start_boottime = 111111;
  first->u.task.cgroup = Dup("/system.slice/docker-abc.scope");
  first->u.task.cwd = Dup("/old");
  first->u.task.env = DupBytes(std::string("A=1\0", 4));
  first->u.task.env_len = 4;
  first->u.task.uid = 1000;
  Inject(first);
  Inject(Exec(kPid, base_ + 1, "/usr/bin/old", std::string("old\0", 4)));
  Inject(Exit(kPid, base_ + 2, 3));
  uint64_t t = base_ + 1000 * kMs;
  ASSERT_EQ(Drain(t).size(), 1u);
  plexon_process *p = plexon_process_lookup(&q_, kPid);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->time_boot, 111111u);
  std::string dead_id = p->entity_id;
  ASSERT_FALSE(dead_id.empty());

  // The new process's parent is not cached, so nothing is inherited from a parent either.
  raw_event *again = Fork(kPid, kPid + 7, t);
  again->u.task.start_boottime = 999999999;
  again->u.task.cwd = Dup("/new");
  Inject(again);
  ASSERT_EQ(Drain(t + 1000 * kMs).size(), 1u);
  ASSERT_EQ(plexon_process_lookup(&q_, kPid), p);
  EXPECT_EQ(p->time_boot, 999999999u);
  EXPECT_FALSE(std::string(p->entity_id).empty());
  EXPECT_NE(p->entity_id, dead_id);
  EXPECT_EQ(p->exe, nullptr);
  EXPECT_EQ(p->cmdline, nullptr);
  EXPECT_EQ(p->cmdline_len, 0u);
  EXPECT_STREQ(p->cwd, "/new");
  EXPECT_EQ(p->env, nullptr);
  EXPECT_EQ(p->cgroup, nullptr);
  EXPECT_EQ(process_container_id(p), nullptr);
  EXPECT_EQ(p->uid, 0u);
  EXPECT_EQ(p->ppid, kPid + 7);
  EXPECT_EQ(p->exit_code, 0);
  EXPECT_EQ(p->exit_time, 0u);
  EXPECT_FALSE(p->flags & PLEXON_PROCESS_EXIT);
}

TEST_F(QueueTest, ForkOfAnExitedRecordDropsItsCgroup) {
  Open();
  raw_event *f = Fork(kPid, 1, base_);
  f->u.task.cgroup = Dup("/system.slice/docker-abc.scope");
  Inject(f);
  Inject(Exit(kPid, base_ + 1, 0));
  ASSERT_EQ(Drain(base_ + 2000 * kMs).size(), 1u);
  plexon_process *p = plexon_process_lookup(&q_, kPid);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(process_container_id(p), "docker://abc");
  Inject(Fork(kPid, 1, base_ + 1500 * kMs));
  ASSERT_EQ(Drain(base_ + 2500 * kMs).size(), 1u);
  EXPECT_EQ(p->cgroup, nullptr);
  EXPECT_EQ(process_container_id(p), nullptr);
}

TEST_F(QueueTest, ForkInheritsFromTheCachedParent) {
  Open();
  Inject(Exec(kPid, base_, "/usr/bin/parent", std::string("parent\0", 7)));
  Inject(Fork(kPid + 1, kPid, base_ + 1));
  ASSERT_EQ(Drain(base_ + 2000 * kMs).size(), 2u);
  plexon_process *child = plexon_process_lookup(&q_, kPid + 1);
  ASSERT_NE(child, nullptr);
  EXPECT_STREQ(child->exe, "/usr/bin/parent");
  ASSERT_EQ(child->cmdline_len, 7u);
  EXPECT_STREQ(child->cmdline, "parent");
}

TEST_F(QueueTest, ExitForgetsATrustedPid) {
  Open();
  ASSERT_EQ(plexon_queue_add_trusted_pid(&q_, static_cast<int32_t>(kPid)), 0);
  ASSERT_EQ(plexon_queue_add_trusted_pid(&q_, static_cast<int32_t>(kPid + 1)), 0);
  Inject(Fork(kPid, 1, base_));
  Inject(Exit(kPid, base_ + 1, 0));
  Drain(base_ + 2000 * kMs);
  EXPECT_FALSE(plexon_test_backend_is_trusted(&q_, kPid)) << "a reused pid must not inherit trust";
  EXPECT_TRUE(plexon_test_backend_is_trusted(&q_, kPid + 1));
  EXPECT_EQ(plexon_queue_clear_trusted_pids(&q_), 0);
  EXPECT_FALSE(plexon_test_backend_is_trusted(&q_, kPid + 1));
}

TEST_F(QueueTest, EveryDropIsCountedAsLost) {
  Open(PLEXON_QF_EBPF, 2);
  plexon_test_backend_set_capacity(&q_, 3);
  for (uint32_t i = 0; i < 5; i++)
    EXPECT_EQ(plexon_test_backend_inject(&q_, Fork(kPid + i, 1, base_ + i)), i < 3 ? 0 : -1);
  EXPECT_EQ(Stats().lost, 2u) << "the ring was full";
  EXPECT_EQ(plexon_queue_populate(&q_), 2) << "no more than the queue has room for";
  EXPECT_EQ(plexon_test_backend_pending(&q_), 1u);
  EXPECT_EQ(plexon_queue_populate(&q_), 0);

  raw_event *nopid = Fork(0, 1, base_ + 100);
  nopid->pid = 0;
  std::vector<Taken> out = Drain(base_);  // the queue is full: nothing is held
  EXPECT_EQ(out.size(), 3u);
  Inject(nopid);
  Drain(base_ + 5000 * kMs);
  EXPECT_EQ(Stats().lost, 3u) << "a raw event without a pid";
}

TEST_F(QueueTest, AggregationCellsCanBeReplaced) {
  Open();
  EXPECT_EQ(plexon_queue_set_aggregation(&q_, 16, 1, agg_always), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(plexon_queue_set_aggregation(&q_, 2, 3, nullptr), 0);
  Inject(Fork(kPid, 1, base_));
  Inject(Exit(kPid, base_ + 1, 0));
  EXPECT_EQ(Drain(base_ + 2000 * kMs).size(), 2u);
  EXPECT_EQ(plexon_queue_set_aggregation(&q_, RAW_GETPID, RAW_GETPID, agg_always), 0);
  Inject(Raw(RAW_GETPID, kPid + 1, base_ + 2000 * kMs));
  Inject(Raw(RAW_GETPID, kPid + 1, base_ + 2000 * kMs + 1));
  std::vector<Taken> out = Drain(base_ + 4000 * kMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].events, static_cast<uint64_t>(PLEXON_EVENT_GETPID));
}

TEST_F(QueueTest, OtherRecordKindsMoveIntoTheEvent) {
  Open();
  raw_event *pt = Raw(RAW_PTRACE, kPid, base_);
  pt->u.ptrace.child_pid = 42;
  pt->u.ptrace.request = 16;
  Inject(pt);
  raw_event *mp = Raw(RAW_MPROTECT, kPid, base_ + 1);
  mp->u.mprotect.vm_start = 0x1000;
  mp->u.mprotect.eff_prot = 5;
  mp->u.mprotect.path = Dup("/lib/x.so");
  Inject(mp);
  raw_event *sh = Raw(RAW_SHM, kPid, base_ + 2);
  sh->u.shm = plexon_shm_alloc(3, "buf");
  Inject(sh);
  raw_event *mod = Raw(RAW_MODULE_LOAD, kPid, base_ + 3);
  mod->u.module = plexon_module_alloc("dummy", "1.0", "ABC");
  Inject(mod);
  raw_event *pk = Raw(RAW_PACKET, kPid, base_ + 4);
  pk->u.packet = plexon_packet_alloc("\x12\x34", 2);
  Inject(pk);
  Inject(Raw(RAW_FILE, kPid, base_ + 5));  // no record: dropped

  SetTime(base_ + 2000 * kMs);
  plexon_event *ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->events, static_cast<uint64_t>(PLEXON_EVENT_PTRACE));
  EXPECT_EQ(ev->ptrace_pid, 42);
  EXPECT_EQ(ev->ptrace_request, 16u);
  EXPECT_EQ(ev->process, nullptr) << "not created for a non-process kind";
  ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->events, static_cast<uint64_t>(PLEXON_EVENT_MPROTECT));
  EXPECT_STREQ(ev->mprotect_path, "/lib/x.so");
  EXPECT_EQ(ev->mprotect_eff_prot, 5u);
  ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev->shm, nullptr);
  EXPECT_STREQ(ev->shm->path, "buf");
  ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev->module, nullptr);
  EXPECT_STREQ(ev->module->srcversion, "ABC");
  ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  ASSERT_NE(ev->packet, nullptr);
  EXPECT_EQ(ev->packet->data[1], 0x34);
  EXPECT_EQ(plexon_queue_get_event1(&q_), nullptr);
  EXPECT_EQ(Stats().lost, 1u);
  EXPECT_EQ(q_.length, 0u);
}

TEST_F(QueueTest, CloseReleasesQueuedRawEventsAndReopenStartsFromZero) {
  Open();
  Inject(Fork(kPid, 1, base_));
  Inject(Fork(kPid + 1, 1, base_ + 1));
  ASSERT_EQ(plexon_queue_populate(&q_), 2);
  plexon_queue_close(&q_);
  EXPECT_EQ(q_.epollfd, -1);
  EXPECT_EQ(q_.raw_event_by_time.root, nullptr);
  EXPECT_EQ(q_.processes.root, nullptr);
  EXPECT_EQ(q_.stats.removals, 2u);
  plexon_queue_close(&q_);
  open_ = false;
  Open();
  plexon_queue_stats s = Stats();
  EXPECT_EQ(s.insertions, 0u);
  EXPECT_EQ(s.removals, 0u);
}

TEST_F(QueueTest, BypassHandsOutOneRecordPerCall) {
  Open(PLEXON_QF_EBPF | PLEXON_QF_BYPASS);
  EXPECT_EQ(q_.processes.root, nullptr) << "no scrape in bypass mode";
  const char a[] = "first", b[] = "second";
  ASSERT_EQ(plexon_test_backend_inject_bypass(&q_, a, sizeof(a)), 0);
  ASSERT_EQ(plexon_test_backend_inject_bypass(&q_, b, sizeof(b)), 0);
  plexon_event *ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->events, static_cast<uint64_t>(PLEXON_EVENT_BYPASS));
  EXPECT_STREQ(static_cast<const char *>(ev->bypass), "first");
  EXPECT_EQ(ev->bypass_len, sizeof(a));
  ev = plexon_queue_get_event1(&q_);
  ASSERT_NE(ev, nullptr);
  EXPECT_STREQ(static_cast<const char *>(ev->bypass), "second");
  EXPECT_EQ(ev->bypass_len, sizeof(b));
  ev = plexon_queue_get_event1(&q_);
  EXPECT_EQ(ev, nullptr);
  EXPECT_EQ(q_.event.bypass, nullptr);
  EXPECT_EQ(q_.event.bypass_len, 0u);
}

}  // namespace
}  // namespace plexon_test
