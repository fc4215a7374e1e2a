// The road of kernel events on the running kernel under a file-heavy workload on a private tmpfs:
// the ring's raw rate (a bypass queue drained by a counting loop) against the road through a
// watcher, the sink and the event queue in plexon and ebpf mode. Also the cost of one parsed
// record and of a reconfiguration. Needs root.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BpfWatcher.h"
#include "Event.h"
#include "EventLoop.h"
#include "EventSink.h"
#include "EventSources.h"
#include "Events.h"
#include "PolicyEvents.h"
#include "PlexonWatcher.h"
#include "Value.h"

namespace {

constexpr int kFiles = 20000;  // three records each: create, rename, unlink

void FileWorkload(const std::string& dir) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m") != 0)
    _exit(2);
  for (int i = 0; i < kFiles; i++) {
    std::string a = dir + "/f" + std::to_string(i), b = a + ".m";
    int fd = open(a.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd >= 0) close(fd);
    rename(a.c_str(), b.c_str());
    unlink(b.c_str());
  }
  _exit(0);
}

pid_t StartWorkload(const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) FileWorkload(dir);
  return pid;
}

std::string TempDir() {
  char tmpl[] = "/tmp/sensors-bench-XXXXXX";
  return mkdtemp(tmpl) != nullptr ? tmpl : "";
}

std::atomic<uint64_t> gSubmitted{0}, gQueued{0}, gMine{0};
std::string gDir;

void CountingSink(const std::shared_ptr<Event>& event) {
  gSubmitted.fetch_add(1, std::memory_order_relaxed);
  SubmitEvent(event);
}

void AtTheQueue(const std::shared_ptr<Event>& event) {
  gQueued.fetch_add(1, std::memory_order_relaxed);
  auto* file = dynamic_cast<FileEvent*>(event.get());
  if (file != nullptr && file->HasFilePath() &&
      file->GetFilePath().Text().compare(0, gDir.size(), gDir) == 0)
    gMine.fetch_add(1, std::memory_order_relaxed);
}

// The road ends at the queue: a counting drain takes the enrichment thread's place, so the
// figures are the watchers' alone.
void DrainQueue() {
  EventQueueType& queue = GetEventQueue();
  std::vector<std::shared_ptr<Event>> batch;
  while (queue.WaitPopMany(batch, 256)) {
    for (const std::shared_ptr<Event>& event : batch) AtTheQueue(event);
    batch.clear();
  }
}

void BM_RingRawRate(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  const std::string dir = TempDir();
  uint64_t records = 0, lost = 0;
  double seconds = 0;
  for (auto _ : state) {
    plexon_queue q;
    plexon_queue_attr attr;
    BpfWatcher::QueueAttributes(0xe, attr);
    if (plexon_queue_open(&q, &attr) != 0) return state.SkipWithError("bypass queue");
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = StartWorkload(dir);
    int status = 0;
    bool done = false;
    while (true) {
      plexon_event* ev = plexon_queue_get_event1(&q);
      if (ev != nullptr) {
        records++;
        continue;
      }
      if (done) break;
      done = waitpid(child, &status, WNOHANG) == child;
      // Sleep like the loop does rather than spin against the workload for a CPU.
      epoll_event ready;
      epoll_wait(plexon_queue_get_epollfd(&q), &ready, 1, 10);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    plexon_queue_stats stats{};
    plexon_queue_get_stats(&q, &stats);
    lost += stats.lost;
    plexon_queue_close(&q);
  }
  rmdir(dir.c_str());
  state.counters["records/s"] = static_cast<double>(records) / seconds;
  state.counters["lost"] = static_cast<double>(lost);
}

template <class W>
void Road(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  gDir = TempDir();
  EventSources& sources = EventSources::Instance();
  GetEventQueue().Reset();
  GetEventQueue().SetMaxSize(20000);
  std::thread drain(&DrainQueue);
  double seconds = 0;
  uint64_t lost = 0;
  gSubmitted = gQueued = gMine = 0;
  for (auto _ : state) {
    EventLoop loop;
    W watcher;
    sources.sink = &CountingSink;
    if (watcher.Start(0xe, 0, loop) == 0) {
      GetEventQueue().Shutdown(false);
      drain.join();
      return state.SkipWithError("watcher start");
    }
    const uint64_t mineBefore = gMine.load();
    std::thread runner([&] { loop.Run(); });
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = StartWorkload(gDir);
    waitpid(child, nullptr, 0);
    // Until the workload's events are all at the queue, or they stop coming.
    uint64_t last = gMine.load() - mineBefore;
    auto quiet = std::chrono::steady_clock::now();
    while (gMine.load() - mineBefore < 3u * kFiles) {
      const uint64_t now = gMine.load() - mineBefore;
      if (now != last) {
        last = now;
        quiet = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet > std::chrono::seconds(3)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Up to the last of the workload's events.
    seconds += std::chrono::duration<double>(quiet - start).count();
    {
      ScopedLock hold(loop.LoopMutex());
      loop.SendBreak();
    }
    runner.join();
    plexon_queue_stats stats{};
    if (plexon_queue* q = watcher.GetQueue()) plexon_queue_get_stats(q, &stats);
    lost += stats.lost;
    watcher.Stop(loop);
  }
  GetEventQueue().Shutdown(false);
  drain.join();
  rmdir(gDir.c_str());
  state.counters["events/s at the queue"] = static_cast<double>(gMine.load()) / seconds;
  state.counters["workload events"] = static_cast<double>(gMine.load());
  state.counters["expected"] = 3.0 * kFiles * static_cast<double>(state.iterations());
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["sink drops"] = static_cast<double>(gSubmitted.load() - gQueued.load());
}

void BM_RoadPlexon(benchmark::State& state) { Road<PlexonWatcher>(state); }
void BM_RoadEbpf(benchmark::State& state) { Road<BpfWatcher>(state); }

void Discard(const std::shared_ptr<Event>&) {}

// A file creation record with its path.
std::vector<unsigned char> FileCreateRecord() {
  std::vector<unsigned char> r(170);
  const uint64_t type = 256, ts = 1000000000;
  std::memcpy(&r[0], &ts, 8);
  std::memcpy(&r[8], &type, 8);
  const uint32_t tgid = 1234, n = 1, field = 4;
  std::memcpy(&r[28], &tgid, 4);
  std::memcpy(&r[158], &n, 4);
  const std::string path = "/var/tmp/some/file.txt";
  const uint32_t size = static_cast<uint32_t>(path.size() + 1);
  r.resize(170 + 8 + size);
  std::memcpy(&r[170], &field, 4);
  std::memcpy(&r[174], &size, 4);
  std::memcpy(&r[178], path.c_str(), size);
  return r;
}

void BM_ParseFileRecord(benchmark::State& state) {
  EventSources::Instance().sink = &Discard;
  const std::vector<unsigned char> record = FileCreateRecord();
  for (auto _ : state) BpfWatcher::ParseRawRecord(record.data(), record.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_Reconfigure(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root");
  GetEventQueue().Reset();
  GetEventQueue().SetMaxSize(20000);
  bool plexon = true;
  for (auto _ : state) {
    PolicyEvents record;
    record.processCapture = record.fileCapture = record.networkCapture = true;
    record.captureMode = plexon ? "plexon" : "ebpf";
    Value::Map response;
    Events::Configure(&record, response);
    plexon = !plexon;
    state.PauseTiming();
    GetEventQueue().Clear();
    state.ResumeTiming();
  }
  EventSources::Instance().StopWatchers();
}

BENCHMARK(BM_RingRawRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadPlexon)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadEbpf)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseFileRecord);
BENCHMARK(BM_Reconfigure)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
