// The rules engine on realistic rule sets over the end-to-end benchmark's event mix: rules of
// every common shape, some of which match, so the figures count matching and match handling
// and not only skipping.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../endpoint_events/CachedShell.h"
#include "../endpoint_events/ThreadParts.h"
#include "../endpoint_values/PublishedHost.h"
#include "DocumentLogging.h"
#include "DocumentOutput.h"
#include "EnrichmentCommon.h"
#include "Environment.h"
#include "Event.h"
#include "EventDocumentSender.h"
#include "EventPerformanceMonitor.h"
#include "EventRecord.h"
#include "EventSchema.h"
#include "FileEventEnrich.h"
#include "HeldWakeups.h"
#include "NetworkEventEnrich.h"
#include "OutputState.h"
#include "PerfProcessEnrich.h"
#include "QueueThread.h"
#include "RuleMix.h"
#include "RulesEngine.h"

namespace {

constexpr size_t kEvents = 4000;

const std::vector<std::shared_ptr<Event>>& Road() {
  static const std::vector<std::shared_ptr<Event>> events = RuleMix::RoadMix(kEvents);
  return events;
}

// Both environments over prebuilt trees; range(1) 0 runs every rule on every event.
void BM_RuleMixIngest(benchmark::State& state) {
  const auto& events = Road();
  if (events.empty()) return state.SkipWithError("the recorded documents do not read");
  const bool indexed = state.range(1) != 0;
  RulqLib::Environment production(EventSchema::Build(), indexed);
  RulqLib::Environment diagnostic(EventSchema::Build(), indexed);
  for (const auto& [id, text] : RuleMix::RealisticRules(static_cast<int>(state.range(0)))) {
    if (production.AddRule(text, id) != StatusCode::Success ||
        diagnostic.AddRule(text, id) != StatusCode::Success)
      return state.SkipWithError(text.c_str());
  }
  std::vector<std::shared_ptr<const RulqLib::EventRecord>> records[2];
  for (const auto& event : events) {
    std::shared_ptr<RulqLib::EventRecord> p, d;
    event->BuildEventRecord(p, false);
    event->BuildEventRecord(d, true);
    records[0].push_back(p);
    records[1].push_back(d);
  }
  std::vector<RulqLib::QueryMatch> matches;
  size_t i = 0, matched = 0;
  for (auto _ : state) {
    const size_t k = i++ % events.size();
    matches.clear();
    production.IngestEvent(records[0][k], matches);
    diagnostic.IngestEvent(records[1][k], matches);
    matched += matches.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["matches_per_event"] =
      static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuleMixIngest)->Args({100, 1})->Args({1000, 1})->Args({100, 0})->Args({1000, 0});

// The worker's whole pass with both rule sets loaded: trees, both environments, match handling.
void BM_RuleMixPass(benchmark::State& state) {
  const auto& events = Road();
  if (events.empty()) return state.SkipWithError("the recorded documents do not read");
  const std::string artifact =
      RuleMix::Artifact(RuleMix::RealisticRules(static_cast<int>(state.range(0))));
  RulesEngine::Engine engine;
  for (const uint8_t kind : {RulesEngine::Production, RulesEngine::Diagnostic}) {
    RulesEngine::ResponseEntry entry;
    if (engine.LoadRules(artifact, kind, 1, entry) != StatusCode::Success ||
        entry.status != PolicyResponseStatus::Success)
      return state.SkipWithError(entry.message.c_str());
  }
  size_t i = 0;
  for (auto _ : state) engine.ProcessEvent(*events[i++ % events.size()]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RuleMixPass)->Arg(100)->Arg(1000);

constexpr uint64_t kRoadTicks = 134000000000000000ull;
constexpr uint32_t kRoadShells = 1000;
constexpr uint32_t kRoadFirstPid = 20000;

// The road's process cache: 10,000 login shells.
void FillRoadCache(ProcessCache& cache) {
  for (uint32_t pid = 1; pid <= 10000; ++pid) cache.Insert(CachedShell(pid, kRoadTicks));
}

// The i-th event of the road (from 1), made as the sensors deliver it (no stat read): per eight
// events a fork, exec and exit of /bin/true, a file created, renamed, deleted and created by a
// worker of the shell, and a connection.
std::shared_ptr<Event> RoadEvent(uint64_t i) {
  const uint64_t step = (i - 1) / 8;
  const uint64_t time = kRoadTicks + 10000ull * i;
  const uint32_t shell = 1 + static_cast<uint32_t>(step % kRoadShells);
  const uint32_t child = kRoadFirstPid + static_cast<uint32_t>(step % 5000);
  switch ((i - 1) % 8) {
    case 0: case 1: case 2: {
      auto event = MakeProcessEvent(true);
      const uint32_t opcodes[] = {ProcessOpcode::Fork, ProcessOpcode::Exec, ProcessOpcode::Termination};
      event->SetOpcode(opcodes[(i - 1) % 8]);
      event->SetPid(static_cast<int32_t>(child));
      event->SetTimestamp(time);
      event->SetInteractive(false);
      event->SetGroupLeaderPid(child);
      if ((i - 1) % 8 == 0) event->SetParentPid(shell);
      if ((i - 1) % 8 == 1) {
        event->SetProcessPath(FileSystemPath("/bin/true"));
        event->SetArgs(TextList{"/bin/true", "e2ebench4242r1-" + std::to_string(step)});
      }
      return event;
    }
    case 7: {
      auto event = MakeNetworkEvent(true);
      event->CaptureSource = 2;  // eBPF
      event->SetOpcode(1);
      event->SetPid(static_cast<int32_t>(shell));
      event->SetTimestamp(time);
      event->SetDestinationIpAddress("10.3." + std::to_string(step % 250) + ".9");
      event->SetDestinationPort(443);
      return event;
    }
    default: {
      const uint32_t opcodes[] = {0, 3, 2, 0};
      auto event = MakeFileEvent(true);
      event->SetOpcode(opcodes[(i - 1) % 8 - 3]);
      event->SetPid(static_cast<int32_t>(shell));
      event->SetTimestamp(time);
      const std::string name = "e2ebench4242r1-" + std::to_string(step) + ".c";
      event->SetFilePath(FileSystemPath("/opt/bench-files/" + name));
      return event;
    }
  }
}

// The enrichment calls of the enrichment thread over the road, in the same run as the pass.
void BM_RoadEnrich(benchmark::State& state) {
  ProcessCache cache;
  FillRoadCache(cache);
  NetworkEventEnrich network;
  uint64_t i = 0;
  for (auto _ : state) {
    const std::shared_ptr<Event> event = RoadEvent(++i);
    std::shared_ptr<ProcessCacheEntry> entry;
    EnrichmentCommon::AttachCacheEntry(cache, event, entry);
    switch (event->GetEventType()) {
      case EventType::Process:
        benchmark::DoNotOptimize(
            EnrichProcessEvent(cache, std::static_pointer_cast<ProcessEvent>(event), entry));
        break;
      case EventType::Network:
        benchmark::DoNotOptimize(network.Enrich(std::static_pointer_cast<NetworkEvent>(event), entry));
        EnrichmentCommon::CopyProcessAncestry(event, entry);
        break;
      default:
        benchmark::DoNotOptimize(
            FileEventEnrich::Enrich(std::static_pointer_cast<FileEvent>(event), entry));
        EnrichmentCommon::CopyProcessAncestry(event, entry);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RoadEnrich);

// The output as the service has it (its intake over a document log queue whose writer takes
// each document as it comes and throws it away) and the enrichment thread's collaborators with
// the default policy: host facts and data streams published, aggregation on, capture on, no
// trust lists, filters or limits.
struct RoadThread : ThreadParts {
  RoadThread()
      : sender(EventDocumentSender::Collaborators{&cache, &filters, &limits, &volume, &sendMask,
                                                  nullptr}),
        thread(QueueThread::Collaborators{&queue, &cache, &network, &files, &callbacks,
                                          &processes, &connections, &sender, [] { return true; },
                                          [] { return false; }, [](uint32_t) {}}) {
    PublishHost();
    FillRoadCache(cache);
    processes.Configure(true);
    connections.Configure(true);
    thread.capturing.store(1);
    log.queue.TakeHeldWakeups(true);
    output.logger = &log;
    output.shutDown.store(false);
    Comms::SetDocumentOutput(std::make_shared<Comms::Intake>(output));
    writer = std::thread([this] {
      std::shared_ptr<DocumentLogging::Document> taken;
      while (!stop.load()) {
        if (log.queue.TimedPop(100, taken)) {
          written.fetch_add(1, std::memory_order_relaxed);
          taken.reset();
        }
      }
    });
  }
  ~RoadThread() {
    Comms::SetDocumentOutput(nullptr);
    DataStreams::Publish(nullptr);
    stop.store(true);
    writer.join();
  }

  EventQueueType queue{QueueThread::kQueueMaximum};
  EventDocumentSender sender;
  QueueThread thread;
  Comms::OutputState output;
  DocumentLogging::Logger log;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::thread writer;
};

// The enrichment thread's whole work per event over the same road: the pipeline call it makes
// for each queued event (enrichment, aggregation, the event's document and JSON, the intake into
// the document log's queue), in runs of held wake-ups as its loop makes them. Events carry what
// the watcher and the sink give them; making them is not timed.
void BM_RoadEnrichThread(benchmark::State& state) {
  RoadThread road;
  constexpr size_t kBatch = 512;
  std::vector<std::shared_ptr<Event>> batch;
  uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (size_t k = 0; k < kBatch; ++k) {
      std::shared_ptr<Event> event = RoadEvent(++i);
      const uint32_t type = event->GetEventType() == EventType::Process ? 4
                            : event->GetEventType() == EventType::Network ? 3 : 2;
      event->SetPerformanceEntry(EventPerformanceMonitor::Create(type, ""));
      event->ApplyDefaults(false);
      batch.push_back(std::move(event));
    }
    state.ResumeTiming();
    for (size_t k = 0; k < kBatch;) {
      Mantice::HeldWakeups held;
      for (size_t run = 0; run < QueueThread::kWakeupRun && k < kBatch; ++run)
        road.thread.RunPipeline(std::move(batch[k++]));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  state.counters["documents_per_event"] = static_cast<double>(road.written.load()) /
                                          static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_RoadEnrichThread)->Unit(benchmark::kMicrosecond);

double ResidentMegabytes() {
  long size = 0, pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(statm);
  }
  return static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// What loading both rule sets leaves resident: the figure a policy adds to the service.
void BM_RuleLoadFootprint(benchmark::State& state) {
  const std::string artifact =
      RuleMix::Artifact(RuleMix::RealisticRules(static_cast<int>(state.range(0))));
  const double before = ResidentMegabytes();
  double after = before;
  for (auto _ : state) {
    RulesEngine::Engine engine;
    for (const uint8_t kind : {RulesEngine::Production, RulesEngine::Diagnostic}) {
      RulesEngine::ResponseEntry entry;
      if (engine.LoadRules(artifact, kind, 1, entry) != StatusCode::Success)
        return state.SkipWithError(entry.message.c_str());
    }
    after = ResidentMegabytes();
  }
  state.counters["rss_before_mb"] = before;
  state.counters["rss_loaded_mb"] = after;
  state.counters["rss_after_mb"] = ResidentMegabytes();
}
BENCHMARK(BM_RuleLoadFootprint)->Arg(100)->Arg(1000)->Iterations(1);

}  // namespace
