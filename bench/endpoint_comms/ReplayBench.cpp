// The replay of a document log backlog into the output's queue: catch-up rate over backlogs of
// 45 and 450 MiB (a pass costs only new records, so the rate must not fall as the backlog
// grows), the replay thread's processor time at a steady 1,000 documents per second, and the
// start-up (loading) over 500 MiB of stores.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "DataStreamDocument.h"
#include "DocumentLogging.h"
#include "DocumentReplay.h"

namespace {

constexpr const char* kHost = "bench-host";

std::string Id(uint64_t n) {
  char text[32];
  snprintf(text, sizeof text, "AAAAAAAA%016llu", static_cast<unsigned long long>(n));
  return text;
}

std::string Body(uint64_t n) {
  Comms::DataStreamDocument document;
  document.index = "logs-endpoint.events.process-default";
  document.id = Id(n);
  document.rejected = false;
  document.is_event = true;
  // Keys repeat, values vary, as in event documents: about 1 KiB, compressing about 2:1.
  static std::mt19937_64 random(42);
  std::string values;
  while (values.size() < 700) values += std::to_string(random() % 100000000) + "\",\"";
  document.document = "{\"event\":{\"sequence\":" + std::to_string(n) +
                      ",\"kind\":\"event\",\"category\":[\"process\"]},\"process\":{\"pid\":" +
                      std::to_string(random() % 65536) + ",\"args\":[\"" + values + "\"]}}";
  std::string body;
  document.Pack(body);
  return body;
}

DocumentLogging::Environment Environment(const std::string& state) {
  DocumentLogging::Environment environment = DocumentLogging::Environment::Defaults();
  environment.hostId = [](std::string& id) {
    id = kHost;
    return StatusCode(StatusCode::Success);
  };
  environment.stateDirectory = [state] { return state; };
  return environment;
}

struct Backlog {
  std::string state;
  uint64_t documents = 0;
};

uint64_t DirectorySize(const std::string& directory) {
  uint64_t total = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
    total += entry.file_size(ignored);
  return total;
}

// Stores of about 1 KiB documents, rolled over at 10 MiB as the maintenance does, until the
// files hold the given size; made once.
const Backlog& BacklogOf(uint64_t mebibytes) {
  static std::map<uint64_t, Backlog> made;
  auto found = made.find(mebibytes);
  if (found != made.end()) return found->second;
  Backlog backlog;
  backlog.state = "/tmp/replay-bench-" + std::to_string(getpid()) + "-" + std::to_string(mebibytes);
  std::filesystem::create_directories(backlog.state);
  KeyInfo key;
  LogStorage::GenerateKey(kHost, DocumentLogging::kIvDigestByte, key);
  LogStorage storage;
  storage.LoadExisting(backlog.state + "/documents", key);
  while (backlog.documents % 2000 != 0 ||
         DirectorySize(backlog.state + "/documents") < mebibytes << 20) {
    const std::string body = Body(++backlog.documents);
    storage.Append(Id(backlog.documents), body.data(), body.size());
    // Rollover only: size pruning would keep the directory below the bigger backlogs.
    LogStorage::MaintenanceOptions rollover;
    rollover.pruneFlushed = false;
    if (backlog.documents % 2000 == 0) storage.MaintenancePass(rollover);
  }
  storage.CloseAll();
  return made.emplace(mebibytes, backlog).first->second;
}

void RemoveBacklogs() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("replay-bench-" + std::to_string(getpid()) + "-", 0) == 0)
      std::filesystem::remove_all(entry.path(), ignored);
  }
}

// A send loop that takes everything at once and counts.
struct Drain {
  explicit Drain(DocumentLogging::ReplayChannel& channel)
      : thread([this, &channel] {
          std::vector<std::shared_ptr<Comms::DataStreamDocument>> batch;
          while (!done.load()) {
            batch.clear();
            if (channel.queue.TryPopMany(batch, 1000)) {
              taken += batch.size();
              last = batch.back()->id;
              channel.wake.Signal();
            } else {
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
          }
        }) {}
  ~Drain() {
    done = true;
    thread.join();
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> taken{0};
  std::string last;
  std::thread thread;
};

void BM_ReplayCatchUp(benchmark::State& state) {
  const Backlog& backlog = BacklogOf(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    DocumentLogging::Logger logger(Environment(backlog.state));
    KeyInfo key;
    LogStorage::GenerateKey(kHost, DocumentLogging::kIvDigestByte, key);
    logger.storage.LoadExisting(backlog.state + "/documents", key);
    DocumentLogging::ReplayChannel channel;
    channel.SetReplayWait(5);
    state.ResumeTiming();
    {
      Drain drain(channel);
      std::thread replay([&] { DocumentLogging::RunReplay(&channel, logger); });
      channel.NoteLogged(Id(backlog.documents), false);
      while (drain.taken.load() < backlog.documents)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      channel.Stop();
      replay.join();
    }
    state.PauseTiming();
    logger.storage.CloseAll();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * backlog.documents));
}
BENCHMARK(BM_ReplayCatchUp)->Arg(45)->Arg(450)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

uint64_t ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
}

// Intake at 1,000 documents per second through the writer, the replay alongside; reports the
// replay thread's processor time per second of wall time.
void BM_ReplaySteady1000(benchmark::State& state) {
  const std::string root = "/tmp/replay-bench-" + std::to_string(getpid()) + "-steady";
  std::filesystem::create_directories(root);
  double cpuShare = 0;
  for (auto _ : state) {
    DocumentLogging::Logger logger(Environment(root));
    logger.Start();
    DocumentLogging::ReplayChannel channel;
    channel.SetReplayWait(30);
    Drain drain(channel);
    std::atomic<uint64_t> replayCpu{0};
    std::thread replay([&] {
      DocumentLogging::RunReplay(&channel, logger);
      replayCpu = ThreadCpuNs();
    });
    const auto start = std::chrono::steady_clock::now();
    constexpr uint64_t kDocuments = 3000;
    for (uint64_t n = 1; n <= kDocuments; ++n) {
      auto record = std::make_shared<DocumentLogging::Document>();
      record->id = Id(n);
      record->body = Body(n);
      logger.Enqueue(record);
      channel.NoteLogged(record->id, false);
      std::this_thread::sleep_until(start + std::chrono::milliseconds(n));
    }
    while (drain.taken.load() < kDocuments) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    channel.Stop();
    replay.join();
    logger.Stop();
    cpuShare = static_cast<double>(replayCpu.load()) / 1e9 / seconds;
  }
  state.counters["replay_cpu_percent"] = cpuShare * 100;
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}
BENCHMARK(BM_ReplaySteady1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_StartUp(benchmark::State& state) {
  const Backlog& backlog = BacklogOf(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    DocumentLogging::Logger logger(Environment(backlog.state));
    logger.Start();
    state.PauseTiming();
    logger.Stop();
    state.ResumeTiming();
  }
  RemoveBacklogs();
}
BENCHMARK(BM_StartUp)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
