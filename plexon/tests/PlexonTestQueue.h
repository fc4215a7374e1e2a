// A queue on the test back end with a hand-set clock, and makers of raw events.
#pragma once

#include "plexon_impl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace plexon_test {

// Descriptors this process holds, to show that a failed open released its own.
inline int OpenFds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr)
      n++;
    closedir(d);
  }
  return n;
}

// How many descriptors of each anonymous kind ("bpf-map", "bpf-prog", ...) this process holds.
inline std::map<std::string, int> AnonFds() {
  const std::string anon = "anon_inode:";
  std::map<std::string, int> kinds;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      char path[300], target[256];
      snprintf(path, sizeof(path), "/proc/self/fd/%s", e->d_name);
      ssize_t n = readlink(path, target, sizeof(target));
      std::string to(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (to.compare(0, anon.size(), anon) == 0)
        kinds[to.substr(anon.size())]++;
    }
    closedir(d);
  }
  return kinds;
}

// The errno of an open with FLAGS and RS, or 0 when the queue opened (and was closed again).
inline int OpenError(int32_t flags, plexon_ruleset *rs = nullptr) {
  plexon_queue q{};
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.flags = flags;
  attr.ruleset = rs;
  if (plexon_queue_open(&q, &attr) == 0) {
    plexon_queue_close(&q);
    return 0;
  }
  return errno;
}

constexpr uint64_t kMs = 1000000ull;

inline char *Dup(const std::string &s) {
  return strdup(s.c_str());
}

inline char *DupBytes(const std::string &s) {
  char *p = static_cast<char *>(malloc(s.size()));
  memcpy(p, s.data(), s.size());
  return p;
}

inline raw_event *Raw(uint32_t type, uint32_t pid, uint64_t time) {
  raw_event *r = raw_event_alloc(type);
  r->pid = pid;
  r->opid = pid;
  r->time = time;
  return r;
}

inline raw_event *Fork(uint32_t pid, uint32_t ppid, uint64_t time) {
  raw_event *r = Raw(RAW_NEW_TASK, pid, time);
  r->u.task.ppid = ppid;
  r->u.task.start_boottime = time;
  r->u.task.sid = ppid;
  return r;
}

inline raw_event *Exec(uint32_t pid, uint64_t time, const std::string &file,
                       const std::string &args) {
  raw_event *r = Raw(RAW_EXEC, pid, time);
  r->u.exec.exec_flags = RAW_EXEC_TASK_VALID;
  r->u.exec.filename = Dup(file);
  r->u.exec.args = DupBytes(args);
  r->u.exec.args_len = args.size();
  return r;
}

inline raw_event *Exit(uint32_t pid, uint64_t time, int32_t code) {
  raw_event *r = Raw(RAW_EXIT, pid, time);
  r->u.task.exit_code = code;
  r->u.task.exit_time = time;
  return r;
}

inline raw_event *Comm(uint32_t pid, uint64_t time, const char *comm) {
  raw_event *r = Raw(RAW_COMM, pid, time);
  strncpy(r->u.comm.comm, comm, sizeof(r->u.comm.comm) - 1);
  return r;
}

inline raw_event *IdChange(uint32_t pid, uint64_t time, uint32_t change) {
  raw_event *r = Raw(RAW_ID_CHANGE, pid, time);
  r->u.id_change.change = change;
  return r;
}

inline raw_event *File(uint32_t pid, uint64_t time, const char *path, uint64_t inode,
                       uint32_t op, uint32_t mode = 0644, uint32_t change = 0) {
  raw_event *r = Raw(RAW_FILE, pid, time);
  r->u.file = plexon_file_alloc(path, nullptr, nullptr);
  r->u.file->inode = inode;
  r->u.file->op_mask = op;
  r->u.file->mode = mode;
  r->u.file->change_mask = change;
  return r;
}

inline raw_event *Tty(uint32_t pid, uint64_t time, uint64_t length, uint16_t major = 136,
                      uint16_t minor = 0) {
  raw_event *r = Raw(RAW_TTY, pid, time);
  std::string text(length, 'x');
  r->u.tty = plexon_tty_alloc(text.data(), length);
  r->u.tty->major = major;
  r->u.tty->minor = minor;
  return r;
}

inline plexon_sockaddr Addr4(const char *dotted, uint16_t port) {
  plexon_sockaddr a{};
  a.af = 2;
  unsigned b[4] = {};
  sscanf(dotted, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
  for (int i = 0; i < 4; i++)
    a.addr[i] = static_cast<uint8_t>(b[i]);
  a.port = static_cast<uint16_t>((port >> 8) | (port << 8));
  return a;
}

inline raw_event *Conn(uint32_t pid, uint64_t time, const plexon_sockaddr &local,
                       const plexon_sockaddr &remote, uint32_t conn, uint64_t rx = 0,
                       uint64_t tx = 0) {
  raw_event *r = Raw(RAW_SOCK_CONN, pid, time);
  r->u.sock_conn.local = local;
  r->u.sock_conn.remote = remote;
  r->u.sock_conn.conn = conn;
  r->u.sock_conn.bytes_received = rx;
  r->u.sock_conn.bytes_sent = tx;
  return r;
}

// One handed-out event, copied out of the queue so that later calls do not overwrite it.
struct Taken {
  uint64_t events;
  uint64_t time;
  uint32_t pid;
  uint32_t file_op;
  uint32_t id_change;
  int tty_records;
  std::string path;
};

class TestQueue : public ::testing::Test {
 protected:
  void Open(int32_t flags = PLEXON_QF_EBPF, int32_t max_length = 10000, int32_t hold_ms = 1000,
            int32_t grace_ms = 4000) {
    plexon_queue_attr attr;
    plexon_queue_default_attr(&attr);
    attr.flags = flags;
    attr.max_length = max_length;
    attr.hold_time = hold_ms;
    attr.cache_grace_time = grace_ms;
    ASSERT_EQ(plexon_test_queue_open(&q_, &attr), 0) << strerror(errno);
    open_ = true;
    SetTime(base_);
  }

  void TearDown() override {
    if (open_)
      plexon_queue_close(&q_);
  }

  void SetTime(uint64_t t) {
    plexon_test_backend_set_time(&q_, t);
  }

  void Inject(raw_event *r) {
    ASSERT_EQ(plexon_test_backend_inject(&q_, r), 0);
  }

  // Every event that is due at time `t`.
  std::vector<Taken> Drain(uint64_t t) {
    SetTime(t);
    std::vector<Taken> out;
    for (int guard = 0; guard < 100000; guard++) {
      plexon_event *ev = plexon_queue_get_event1(&q_);
      if (ev == nullptr) {
        if (q_.length == 0 || !DueNow(t))
          break;
        continue;  // a raw event that made no event; the next one may be due
      }
      Taken k{};
      k.events = ev->events;
      k.time = ev->time;
      k.pid = ev->process != nullptr ? ev->process->pid : 0;
      k.file_op = ev->file != nullptr ? ev->file->op_mask : 0;
      if (ev->file != nullptr && ev->file->path != nullptr)
        k.path = ev->file->path;
      k.id_change = ev->id_change;
      for (plexon_tty *tt = ev->tty; tt != nullptr; tt = tt->next)
        k.tty_records++;
      out.push_back(k);
    }
    return out;
  }

  bool DueNow(uint64_t t) {
    plexon_tree_link *l = tree_min(&q_.raw_event_by_time);
    if (l == nullptr)
      return false;
    return raw_event_due(&q_, PLEXON_CONTAINER_OF(l, raw_event, by_time), t) != 0;
  }

  plexon_queue_stats Stats() {
    plexon_queue_stats s;
    EXPECT_EQ(plexon_queue_get_stats(&q_, &s), 0);
    return s;
  }

  // Far above the pids of this host, so that injected processes never meet scraped ones.
  static constexpr uint32_t kPid = 4000000000u;
  const uint64_t base_ = 1000000 * kMs;
  plexon_queue q_{};
  bool open_ = false;
};

}  // namespace plexon_test
