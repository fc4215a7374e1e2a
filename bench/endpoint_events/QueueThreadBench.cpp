#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "EventDocumentSender.h"
#include "EventSink.h"
#include "QueueThread.h"
#include "ThreadParts.h"
#include "Value.h"

namespace {

constexpr uint64_t kTicks = 134000000000000000ull;
constexpr int32_t kFirstPid = 1000000;  // above any real pid, so procfs answers nothing
constexpr int kProcesses = 100;

// The enrichment thread over private caches and an in-process consumer; no callbacks, no trust
// entries, no descendant filters, aggregation off, the CPU-limit throttle off.
struct Road : ThreadParts {
  Road()
      : sender(EventDocumentSender::Collaborators{
            &cache, &filters, &limits, &volume, &sendMask,
            [this](Value::Map&, std::string&, bool) {
              if (received.fetch_add(1, std::memory_order_relaxed) + 1 == target) {
                std::lock_guard<std::mutex> locked(doneLock);
                done.notify_one();
              }
              return StatusCode(StatusCode::Success);
            }}),
        thread(QueueThread::Collaborators{&GetEventQueue(), &cache, &network, &files, &callbacks,
                                          &processes, &connections, &sender, [] { return true; },
                                          [] { return false; }, [](uint32_t) {}}) {
    thread.capturing.store(1);
    for (int i = 0; i < kProcesses; ++i) {
      auto scan = MakeProcessEvent(true);
      scan->SetOpcode(3);
      scan->SetPid(kFirstPid + i);
      scan->SetParentPid(1);
      scan->SetTimestamp(kTicks);
      scan->SetProcessPath(FileSystemPath("/usr/bin/worker"));
      scan->SetProcessName(std::string("worker"));
      thread.RunPipeline(scan);
    }
  }

  static std::shared_ptr<Event> Mixed(uint64_t serial) {
    const int32_t pid = kFirstPid + static_cast<int32_t>(serial % kProcesses);
    switch (serial % 3) {
      case 0: {
        auto event = MakeProcessEvent(false);
        event->SetOpcode(13);
        event->SetPid(pid);
        event->SetTimestamp(kTicks + serial);
        return event;
      }
      case 1: {
        auto event = MakeFileEvent(false);
        event->SetOpcode(1);
        event->SetPid(pid);
        event->SetTimestamp(kTicks + serial);
        event->SetFilePath(FileSystemPath("/tmp/bench/file" + std::to_string(serial % 64)));
        return event;
      }
      default: {
        auto event = MakeNetworkEvent(false);
        event->CaptureSource = 2;
        event->SetOpcode(12);
        event->SetPid(pid);
        event->SetTimestamp(kTicks + serial);
        event->SetSourceIpAddress(std::string("10.0.0.1"));
        event->SetSourceAddress(std::string("10.0.0.1"));
        event->SetSourcePort(static_cast<uint32_t>(1024 + serial % 60000));
        event->SetDestinationIpAddress(std::string("10.0.0.2"));
        event->SetDestinationAddress(std::string("10.0.0.2"));
        event->SetDestinationPort(443);
        return event;
      }
    }
  }

  std::atomic<uint64_t> received{0};
  // The consumer wakes the benchmark when the count reaches the target.
  std::atomic<uint64_t> target{0};
  std::mutex doneLock;
  std::condition_variable done;
  EventDocumentSender sender;
  QueueThread thread;
};

// Events through the sink, the thread and the sender to the consumer, in backlogs of 10,000.
void BM_ThreadRoad(benchmark::State& state) {
  Road road;
  road.thread.StartThread();
  constexpr uint64_t kBacklog = 10000;
  uint64_t serial = 0;
  std::vector<std::shared_ptr<Event>> events;
  for (auto _ : state) {
    state.PauseTiming();
    events.clear();
    for (uint64_t i = 0; i < kBacklog; ++i) events.push_back(Road::Mixed(serial++));
    const uint64_t target = road.received.load() + kBacklog;
    road.target.store(target);
    state.ResumeTiming();
    // The thread is the last holder, as with the capture sources.
    for (auto& event : events) {
      SubmitEvent(event);
      event.reset();
    }
    std::unique_lock<std::mutex> locked(road.doneLock);
    road.done.wait(locked, [&] { return road.received.load() >= target; });
  }
  road.thread.StopThread();
  GetEventQueue().Reset();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBacklog));
}
BENCHMARK(BM_ThreadRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pipeline call alone, its documents suppressed by the send mask before they are made.
void BM_EnrichmentStage(benchmark::State& state) {
  Road road;
  // 0: documents suppressed before they are made; 14: made and sent.
  road.sendMask.store(static_cast<uint32_t>(state.range(0)));
  uint64_t serial = 0;
  std::vector<std::shared_ptr<Event>> events;
  constexpr uint64_t kBatch = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    events.clear();
    for (uint64_t i = 0; i < kBatch; ++i) events.push_back(Road::Mixed(serial++));
    state.ResumeTiming();
    for (auto& event : events) road.thread.RunPipeline(std::move(event));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_EnrichmentStage)->Arg(0)->Arg(14)->Unit(benchmark::kMicrosecond);

}  // namespace
