// The perf ring reader of the kprobe back end on synthetic rings: records per second for the
// reader alone, and with exec samples turned into raw events of a queue.
#include "be_kprobe.h"

#include <benchmark/benchmark.h>

#include <linux/perf_event.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Ring {
  Ring() {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mem.assign((1 + PERF_RING_PAGES) * page, 0);
    r.fd = -1;
    r.base = mem.data();
    r.data = mem.data() + page;
    r.data_size = PERF_RING_PAGES * page;
    r.mask = r.data_size - 1;
  }
  perf_event_mmap_page *Ctl() { return reinterpret_cast<perf_event_mmap_page *>(mem.data()); }
  // Writes the sample until the ring is nearly full, each with a time of its own; returns how
  // many went in.
  int Fill(std::vector<unsigned char> rec) {
    int n = 0;
    while (head - r.pos + rec.size() <= r.data_size) {
      time++;
      memcpy(rec.data() + 16, &time, 8);
      for (unsigned char c : rec)
        r.data[head++ & r.mask] = c;
      n++;
    }
    Ctl()->data_head = head;
    return n;
  }
  std::vector<unsigned char> mem;
  perf_ring r{};
  uint64_t head = 0;
  uint64_t time = 0;
};

// An exec sample of sched_process_exec: the sample head, then the raw data.
std::vector<unsigned char> ExecSample(const std::string &file) {
  std::vector<unsigned char> raw(12, 0);
  uint16_t id = 312;
  uint32_t loc = (static_cast<uint32_t>(file.size() + 1) << 16) | 12;
  memcpy(raw.data(), &id, 2);
  memcpy(raw.data() + 8, &loc, 4);
  raw.insert(raw.end(), file.c_str(), file.c_str() + file.size() + 1);
  while ((raw.size() + 4) % 8 != 0)
    raw.push_back(0);
  std::vector<unsigned char> rec(36 + raw.size(), 0);
  perf_event_header h{PERF_RECORD_SAMPLE, 0, static_cast<uint16_t>(36 + raw.size())};
  uint32_t pid = 100, size = static_cast<uint32_t>(raw.size());
  uint64_t time = 1;
  memcpy(rec.data(), &h, sizeof(h));
  memcpy(rec.data() + 8, &pid, 4);
  memcpy(rec.data() + 12, &pid, 4);
  memcpy(rec.data() + 16, &time, 8);
  memcpy(rec.data() + 32, &size, 4);
  memcpy(rec.data() + 36, raw.data(), raw.size());
  return rec;
}

void BM_RingReader(benchmark::State &state) {
  Ring ring;
  auto rec = ExecSample("/usr/bin/" + std::string(static_cast<size_t>(state.range(0)), 'x'));
  std::vector<unsigned char> wrap(PERF_WRAP_BUFFER);
  int64_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ring.Fill(rec);
    state.ResumeTiming();
    int corrupt = 0;
    while (const void *p = perf_ring_next(&ring.r, wrap.data(), &corrupt)) {
      benchmark::DoNotOptimize(p);
      perf_ring_publish(&ring.r);
      records++;
    }
  }
  state.SetItemsProcessed(records);
  state.counters["record_bytes"] = static_cast<double>(rec.size());
}
BENCHMARK(BM_RingReader)->Arg(8)->Arg(200);

void BM_RingToRawEvents(benchmark::State &state) {
  plexon_queue q{};
  plexon_queue_attr attr;
  plexon_queue_default_attr(&attr);
  attr.flags = PLEXON_QF_KPROBE;
  if (plexon_test_queue_open(&q, &attr) != 0) {
    state.SkipWithError("test queue");
    return;
  }
  q.max_length = 1u << 30;
  Ring ring;
  kprobe_backend b{};
  std::vector<unsigned char> wrap(PERF_WRAP_BUFFER);
  b.wrap = wrap.data();
  b.slots[0] = {312, KPROBE_SAMPLE_EXEC, 8};
  auto rec = ExecSample("/usr/bin/true");
  int64_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ring.Fill(rec);
    state.ResumeTiming();
    int corrupt = 0;
    while (const void *p = perf_ring_next(&ring.r, wrap.data(), &corrupt)) {
      records += kprobe_record_to_raw(&q, &b, p);
      perf_ring_publish(&ring.r);
    }
    state.PauseTiming();
    while (plexon_tree_link *l = tree_min(&q.raw_event_by_time)) {
      raw_event *r = PLEXON_CONTAINER_OF(l, raw_event, by_time);
      tree_remove(&q.raw_event_by_time, &r->by_time);
      tree_remove(&q.raw_event_by_pidtime, &r->by_pidtime);
      q.length--;
      raw_event_free(r);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(records);
  plexon_queue_close(&q);
}
BENCHMARK(BM_RingToRawEvents);

}  // namespace
