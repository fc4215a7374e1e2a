// Raw records through hold, aggregation and conversion on the test back end, and the memory a
// cached process costs after the /proc scrape.
#include "plexon_impl.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kMs = 1000000ull;

raw_event *Make(uint32_t type, uint32_t pid, uint64_t time) {
  raw_event *r = raw_event_alloc(type);
  r->pid = pid;
  r->time = time;
  return r;
}

raw_event *MakeExec(uint32_t pid, uint64_t time) {
  static const char args[] = "/usr/bin/true\0--quiet\0";
  raw_event *r = Make(RAW_EXEC, pid, time);
  r->u.exec.exec_flags = RAW_EXEC_TASK_VALID;
  r->u.exec.filename = strdup("/usr/bin/true");
  r->u.exec.args = static_cast<char *>(malloc(sizeof(args)));
  memcpy(r->u.exec.args, args, sizeof(args));
  r->u.exec.args_len = sizeof(args);
  r->u.exec.task.ppid = 1;
  return r;
}

raw_event *MakeFile(uint32_t pid, uint64_t time, uint32_t op) {
  raw_event *r = Make(RAW_FILE, pid, time);
  r->u.file = plexon_file_alloc("/var/tmp/bench.log", nullptr, nullptr);
  r->u.file->inode = pid;
  r->u.file->op_mask = op;
  return r;
}

// Each process: fork, comm, exec, a file create and a write, exit: six raw records that come out
// as three events (fork with comm and exec, the merged file event, the exit, which the file run
// cuts off). Processes interleave in time and records arrive out of time order.
void BM_HoldAggregateConvert(benchmark::State &state) {
  const uint32_t procs = static_cast<uint32_t>(state.range(0));
  const bool min_agg = state.range(1) != 0;
  plexon_queue q;
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.max_length = 1000000;
  if (min_agg)
    attr.flags |= PLEXON_QF_MIN_AGG;
  if (plexon_test_queue_open(&q, &attr) != 0) {
    state.SkipWithError("open");
    return;
  }
  plexon_test_backend_set_capacity(&q, 10 * procs);
  uint64_t t = 1000000 * kMs;
  uint64_t events = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < procs; i++) {
      uint32_t pid = 3000000000u + i;
      uint64_t base = t + i * 3;
      plexon_test_backend_inject(&q, MakeFile(pid, base + 4 * procs * 3, PLEXON_FILE_MODIFY));
      raw_event *f = Make(RAW_NEW_TASK, pid, base);
      f->u.task.ppid = 1;
      plexon_test_backend_inject(&q, f);
      raw_event *c = Make(RAW_COMM, pid, base + procs * 3);
      memcpy(c->u.comm.comm, "bench", 6);
      plexon_test_backend_inject(&q, c);
      plexon_test_backend_inject(&q, MakeExec(pid, base + 2 * procs * 3));
      plexon_test_backend_inject(&q, MakeFile(pid, base + 3 * procs * 3, PLEXON_FILE_CREATE));
      plexon_test_backend_inject(&q, Make(RAW_EXIT, pid, base + 5 * procs * 3));
    }
    t += 2000 * kMs;
    plexon_test_backend_set_time(&q, t);
    while (q.length > 0 || plexon_test_backend_pending(&q) > 0) {
      if (plexon_queue_get_event1(&q) != nullptr)
        events++;
    }
    // collect the exited processes so that each round starts from the same cache
    t += 5000 * kMs;
    plexon_test_backend_set_time(&q, t);
    plexon_queue_get_event1(&q);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * procs * 6);
  state.counters["events_per_round"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
  plexon_queue_close(&q);
}
BENCHMARK(BM_HoldAggregateConvert)->Args({1000, 0})->Args({1000, 1})->Args({10000, 0});

// Heap bytes the scrape of this host's /proc keeps per process (records and their texts).
void BM_BytesPerCachedProcess(benchmark::State &state) {
  double bytes = 0, procs = 0, env = 0, cmdline = 0;
  plexon_queue warm;
  if (plexon_test_queue_open(&warm, nullptr) == 0)  // reads the tick rate once
    plexon_queue_close(&warm);
  for (auto _ : state) {
    plexon_queue q;
    plexon_queue_init_null(&q);
    q.max_env = 4096;
    size_t before = mallinfo2().uordblks;
    sproc_scrape_processes(&q, nullptr);
    size_t after = mallinfo2().uordblks;
    size_t n = 0, e = 0, c = 0;
    plexon_process_iter it;
    plexon_process_iter_init(&it, &q);
    while (plexon_process *p = plexon_process_iter_next(&it)) {
      n++;
      e += p->env_len;
      c += p->cmdline_len;
    }
    bytes = static_cast<double>(after - before);
    procs = static_cast<double>(n);
    env = static_cast<double>(e);
    cmdline = static_cast<double>(c);
    plexon_queue_close(&q);
  }
  state.counters["processes"] = procs;
  state.counters["bytes_per_process"] = procs > 0 ? bytes / procs : 0;
  state.counters["env_bytes_per_process"] = procs > 0 ? env / procs : 0;
  state.counters["cmdline_bytes_per_process"] = procs > 0 ? cmdline / procs : 0;
  state.counters["record_size"] = sizeof(plexon_process);
}
BENCHMARK(BM_BytesPerCachedProcess)->Unit(benchmark::kMillisecond);

}  // namespace
