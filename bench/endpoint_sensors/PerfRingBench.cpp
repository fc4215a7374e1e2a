// The kprobe mode's ring reader and dispatch: in-memory rings against a bare head/tail copy
// loop, the cost of one dispatched record, the descriptor tracker at its full process count, and
// a storm of real tracepoint records (root only, in a private mount namespace).
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EventLoop.h"
#include "EventSources.h"
#include "FdTracker.h"
#include "PerfGroupManager.h"
#include "PerfIterator.h"
#include "plexon_perf_ring.h"
#include "../../endpoint/sensors/tests/support/PerfRingWriter.h"

namespace {

constexpr uint64_t kBenchPage = 4096;
constexpr uint64_t kBenchData = kBenchPage * 512;
constexpr uint16_t kBenchRecord = 96;
constexpr size_t kRecordsPerRound = 4096;

void FillRing(PerfRingWriter& writer, size_t count) {
  std::vector<uint8_t> raw(kBenchRecord - 44, 1);
  for (size_t i = 0; i < count; ++i) writer.Put(PerfRingWriter::Sample(2, i, 77, 0, raw));
  writer.Publish();
}

void BM_RingReader(benchmark::State& state) {
  PerfRingWriter writer(kBenchPage, kBenchData);
  PerfIterator ring(nullptr);
  if (ring.Attach(writer.Base(), kBenchPage, kBenchData) != StatusCode::Success) {
    state.SkipWithError("attach");
    return;
  }
  uint64_t sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillRing(writer, kRecordsPerRound);
    state.ResumeTiming();
    for (const uint8_t* r = ring.Next(); r != nullptr; r = ring.Next()) sum += r[44];
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecordsPerRound));
}
BENCHMARK(BM_RingReader);

// The least a reader can do: load the head, copy each record out, store the tail.
void BM_BareHeadTailCopy(benchmark::State& state) {
  PerfRingWriter writer(kBenchPage, kBenchData);
  const uint8_t* data = static_cast<const uint8_t*>(writer.Base()) + kBenchPage;
  uint8_t copy[4096];
  uint64_t sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    FillRing(writer, kRecordsPerRound);
    state.ResumeTiming();
    const uint64_t head = plexon_perf_ring_head(writer.Base());
    uint64_t tail = plexon_perf_ring_tail(writer.Base());
    while (tail < head) {
      const uint64_t at = tail & (kBenchData - 1);
      uint16_t size = 0;
      memcpy(&size, data + at + 6, sizeof(size));
      memcpy(copy, data + at, size);
      sum += copy[44];
      tail += size;
      plexon_perf_ring_set_tail(writer.Base(), tail);
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecordsPerRound));
}
BENCHMARK(BM_BareHeadTailCopy);

std::shared_ptr<Event> BenchHandler(const RawRecord& record, uint32_t) {
  uint8_t tag = 0;
  record.Field(0, tag);
  benchmark::DoNotOptimize(tag);
  return nullptr;
}

std::string MakeEventsRoot() {
  char dir[] = "/tmp/perf-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  mkdir((std::string(dir) + "/events").c_str(), 0700);
  return dir;
}

void RemoveEventsRoot(const std::string& dir) {
  rmdir((dir + "/events").c_str());
  rmdir(dir.c_str());
}

// Samples through the merge, the handler lookup and the handler, one ring.
void BM_DispatchRecord(benchmark::State& state) {
  const std::string root = MakeEventsRoot();
  auto system = std::make_shared<KprobeSystem>(KprobeSystem::Host());
  system->tracefsCandidates = {root};
  // A plain folder standing in for tracefs.
  system->statfsCall = [](const char*, struct statfs* out) {
    out->f_type = 0x74726163;
    return 0;
  };
  ProbeSet set;
  set.tracepointsOnly = true;
  PerfGroupManager manager(set, system, PerfApi::Host());
  std::vector<std::unique_ptr<PerfRingWriter>> writers;
  if (manager.Setup() != StatusCode::Success) {
    state.SkipWithError("setup");
    return;
  }
  for (size_t cpu = 0; cpu < manager.RingCount(); ++cpu) {
    writers.push_back(std::make_unique<PerfRingWriter>(kBenchPage, kBenchData));
    manager.Ring(cpu).Attach(writers.back()->Base(), kBenchPage, kBenchData);
  }
  manager.SetHandler(77, {BenchHandler, 8, ReturnKind::Entry});
  for (auto _ : state) {
    state.PauseTiming();
    FillRing(*writers[0], kRecordsPerRound);
    state.ResumeTiming();
    manager.OnRingReadable();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecordsPerRound));
  RemoveEventsRoot(root);
}
BENCHMARK(BM_DispatchRecord);

// Lookups and stores with the descriptor tables of 65,536 processes in place.
void BM_FdTrackerFullTable(benchmark::State& state) {
  constexpr int32_t kProcesses = 65536;
  for (int32_t pid = 1; pid <= kProcesses; ++pid) {
    FdTracker::TrackPath(pid, -100, -100, "/home/user" + std::to_string(pid), true);
    FdTracker::TrackPath(pid, 3, -100, "file.txt", true);
  }
  int32_t pid = 1;
  size_t found = 0;
  for (auto _ : state) {
    found += FdTracker::GetPath(pid, 3).size();
    FdTracker::TrackPath(pid, 4, -100, "other.log", true);
    pid = pid % kProcesses + 1;
  }
  benchmark::DoNotOptimize(found);
  EventSources::Instance().descriptors.Clear();
}
BENCHMARK(BM_FdTrackerFullTable);

std::atomic<uint64_t> gStormRecords{0};
std::shared_ptr<Event> StormHandler(const RawRecord&, uint32_t) {
  gStormRecords.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}
std::shared_ptr<Event> StormIdle(const RawRecord&, uint32_t) { return nullptr; }

ProbeDefinition StormRow(const std::string& dir, PerfRecordHandler handler) {
  ProbeDefinition row;
  row.name = dir;
  row.eventDir = "events/" + dir;
  row.handler = handler;
  return row;
}

// Four processes calling unlinkat as fast as they can for the given count each; records read
// per second and the calls whose records never arrived.
void BM_TracepointStorm(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    state.SkipWithError("private mounts");
    return;
  }
  char dir[] = "/tmp/perf-storm-XXXXXX";
  if (mkdtemp(dir) == nullptr || mount("none", dir, "tracefs", 0, nullptr) != 0) {
    state.SkipWithError("tracefs");
    return;
  }
  auto system = std::make_shared<KprobeSystem>(KprobeSystem::Host());
  system->tracefsCandidates = {dir};
  ProbeSet set;
  set.tracepointsOnly = true;
  set.leader = {StormRow("syscalls/sys_enter_swapoff", StormIdle)};
  set.file = {StormRow("syscalls/sys_enter_unlinkat", StormHandler)};
  set.descriptor = {StormRow("syscalls/sys_enter_getppid", StormIdle)};
  const int64_t perCaller = state.range(0);
  uint64_t lost = 0;
  uint64_t read = 0;
  double seconds = 0;
  for (auto _ : state) {
    EventLoop loop;
    std::thread loopThread([&] { loop.Run(); });
    PerfGroupManager manager(set, system, PerfApi::Host());
    manager.Start(CaptureFlags::kFile, 0, loop);
    gStormRecords = 0;
    const auto started = std::chrono::steady_clock::now();
    std::vector<pid_t> callers;
    for (int c = 0; c < 4; ++c) {
      const pid_t child = fork();
      if (child == 0) {
        for (int64_t i = 0; i < perCaller; ++i) syscall(SYS_unlinkat, 3000, "", 0);
        _exit(0);
      }
      callers.push_back(child);
    }
    for (pid_t child : callers) waitpid(child, nullptr, 0);
    const uint64_t expected = static_cast<uint64_t>(perCaller) * 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint64_t last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = gStormRecords.load();
      if (now >= expected || (now == last && now != 0)) break;
      last = now;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    read += gStormRecords.load();
    lost += expected - std::min<uint64_t>(expected, gStormRecords.load());
    manager.Stop(loop);
    loop.SendBreak();
    loopThread.join();
  }
  umount2(dir, MNT_DETACH);
  rmdir(dir);
  state.counters["records_per_s"] = static_cast<double>(read) / seconds;
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_TracepointStorm)->Arg(50000)->Iterations(3)->UseRealTime();

}  // namespace
