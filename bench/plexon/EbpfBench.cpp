// Events per second from the running kernel through the ebpf back end, under an exec-heavy and
// a file-heavy workload that a child runs while the queue drains, with the ring's drop counters.
// Needs root; the file workload runs on a private tmpfs in its own mount namespace.
#include "be_ebpf.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void ExecWorkload(int count, int workers) {
  for (int w = 0; w < workers; w++) {
    if (fork() != 0)
      continue;
    for (int i = 0; i < count / workers; i++) {
      pid_t p = fork();
      if (p == 0) {
        char *const argv[] = {const_cast<char *>("/bin/true"), const_cast<char *>("bench"),
                              nullptr};
        execv("/bin/true", argv);
        _exit(1);
      }
      waitpid(p, nullptr, 0);
    }
    _exit(0);
  }
  while (wait(nullptr) > 0) {
  }
}

void FileWorkload(int count, const std::string &dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
    _exit(2);
  for (int i = 0; i < count; i++) {
    std::string a = dir + "/f" + std::to_string(i), b = a + ".moved";
    int fd = open(a.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0)
      close(fd);
    rename(a.c_str(), b.c_str());
    unlink(b.c_str());
  }
}

// Counts the workload's own events: execs of /bin/true with the argument "bench", or file
// events below the private directory. The host's other events are drained but not counted.
bool Mine(const plexon_event &ev, bool files, const char *dir) {
  if (files)
    return ev.file != nullptr && strncmp(ev.file->path, dir, strlen(dir)) == 0;
  const plexon_process *p = ev.process;
  return (ev.events & PLEXON_EVENT_EXEC) && p != nullptr && p->cmdline != nullptr &&
         p->cmdline_len == sizeof("/bin/true\0bench") &&
         memcmp(p->cmdline, "/bin/true\0bench", p->cmdline_len) == 0;
}

// DRAIN_DURING false lets the workload finish before the first drain: what the ring holds then,
// and what it drops, shows its capacity.
void RunKernel(benchmark::State &state, int32_t flags, bool files, bool drain_during = true) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  char tmpl[] = "/tmp/plexon-bench-XXXXXX";
  if (files && mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  plexon_queue q;
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.flags = flags;
  attr.hold_time = 10;
  attr.max_length = 100000;
  if (plexon_queue_open(&q, &attr) != 0) {
    state.SkipWithError("queue open");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  // Each file step is a create, a rename and an unlink.
  const uint64_t per_step = files ? 3 : 1, wanted = per_step * static_cast<uint64_t>(count);
  uint64_t mine = 0, all = 0;
  for (auto _ : state) {
    const uint64_t expected = mine + wanted;
    pid_t child = fork();
    if (child == 0) {
      if (files)
        FileWorkload(count, tmpl);
      else
        ExecWorkload(count, 4);
      _exit(0);
    }
    if (!drain_during)
      waitpid(child, nullptr, 0);
    auto until = std::chrono::steady_clock::time_point::max();
    while (mine < expected && std::chrono::steady_clock::now() < until) {
      plexon_event *ev = plexon_queue_get_event1(&q);
      if (ev != nullptr) {
        all++;
        mine += Mine(*ev, files, tmpl);
        continue;
      }
      if (until == std::chrono::steady_clock::time_point::max() &&
          (!drain_during || waitpid(child, nullptr, WNOHANG) == child))
        until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      plexon_queue_block(&q);
    }
    if (drain_during && until == std::chrono::steady_clock::time_point::max())
      waitpid(child, nullptr, 0);
  }
  plexon_queue_stats stats;
  uint64_t sent = 0;
  plexon_queue_get_stats(&q, &stats);
  ebpf_backend_counts(&q, &sent, nullptr);
  state.counters["workload_events_per_s"] =
      benchmark::Counter(static_cast<double>(mine), benchmark::Counter::kIsRate);
  state.counters["all_events_per_s"] =
      benchmark::Counter(static_cast<double>(all), benchmark::Counter::kIsRate);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["missing"] =
      static_cast<double>(wanted * static_cast<uint64_t>(state.iterations()) - mine);
  state.counters["ring_lost"] = static_cast<double>(stats.lost);
  state.counters["drop_rate"] = sent + stats.lost == 0
                                    ? 0.0
                                    : static_cast<double>(stats.lost) /
                                          static_cast<double>(sent + stats.lost);
  plexon_queue_close(&q);
  if (files)
    rmdir(tmpl);
}

// The exec workload with no queue open, for the cost the probes add.
void BM_ExecWorkloadAlone(benchmark::State &state) {
  for (auto _ : state)
    ExecWorkload(static_cast<int>(state.range(0)), 4);
}
BENCHMARK(BM_ExecWorkloadAlone)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelExecHeavy(benchmark::State &state) {
  RunKernel(state, PLEXON_QF_EBPF, false);
}
BENCHMARK(BM_KernelExecHeavy)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelFileHeavy(benchmark::State &state) {
  RunKernel(state, PLEXON_QF_EBPF | PLEXON_QF_FILE, true);
}
BENCHMARK(BM_KernelFileHeavy)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelFileBurst(benchmark::State &state) {
  RunKernel(state, PLEXON_QF_EBPF | PLEXON_QF_FILE, true, false);
}
BENCHMARK(BM_KernelFileBurst)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
