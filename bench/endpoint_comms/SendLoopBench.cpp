// Send-loop throughput from a full replay queue, 1 KiB documents: to the file client, and to
// the database's loopback server as gzip bulk requests.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "FileClient.h"
#include "PlatformTime.h"
#include "SendLoop.h"
#include "TestServer.h"
#include "TrovexClient.h"

namespace {

std::string Id(uint64_t n) {
  char text[32];
  snprintf(text, sizeof text, "AAAAAAAA%016llu", static_cast<unsigned long long>(n));
  return text;
}

// Fills the replay queue to its capacity with events of the given body.
void FillReplayQueue(Comms::OutputState& state, uint64_t& next, const std::string& body) {
  for (uint64_t i = 0; i < state.batch.memEvents; ++i) {
    auto document = std::make_shared<Comms::DataStreamDocument>();
    document->id = Id(next++);
    document->index = "logs-endpoint.events.process-default";
    document->document = body;
    document->rejected = false;
    document->is_event = true;
    state.replay.queue.Push(document);
  }
}

// Each iteration fills the replay queue and times the passes that send all of it.
uint64_t SendFullQueues(benchmark::State& run, Comms::OutputState& state, const std::string& body) {
  Comms::SendLoop loop(state);
  uint64_t next = 1;
  uint64_t documents = 0;
  for (auto _ : run) {
    run.PauseTiming();
    FillReplayQueue(state, next, body);
    run.ResumeTiming();
    for (int passes = 0; (state.replay.queue.Size() > 0 || loop.Pending() > 0) && passes < 100;
         ++passes)
      loop.Pass();
    documents += state.batch.memEvents;
  }
  return documents;
}

void BM_SendLoopToFile(benchmark::State& run) {
  char dir[] = "/tmp/sendloop-bench-XXXXXX";
  if (!mkdtemp(dir)) {
    run.SkipWithError("no scratch folder");
    return;
  }
  const std::string path = std::string(dir) + "/out.ndjson";
  Comms::OutputState state;
  state.monotonicMs = PlatformTime::GetMonotonicMs;
  state.stateDirectory = [&dir] { return std::string(dir); };
  state.batch.flushMinEvents = 1;
  state.SetClient(std::make_shared<Comms::FileClient>(path));
  const std::string body = "{\"payload\":\"" + std::string(1000, 'x') + "\"}";
  const uint64_t documents = SendFullQueues(run, state, body);
  run.SetItemsProcessed(static_cast<int64_t>(documents));
  run.SetBytesProcessed(static_cast<int64_t>(documents * body.size()));
  unlink(path.c_str());
  unlink((std::string(dir) + "/last-document-id.json").c_str());
  rmdir(dir);
}
BENCHMARK(BM_SendLoopToFile)->Unit(benchmark::kMillisecond);

void BM_SendLoopToTrovex(benchmark::State& run) {
  trovex::testserver::Options options;
  options.recordBodies = false;
  options.recordRequests = false;
  auto server = trovex::testserver::Server::Start(options);
  char folder[] = "/tmp/trovex-bench-XXXXXX";
  const std::string dir = mkdtemp(folder) ? folder : "";
  if (dir.empty()) {
    run.SkipWithError("no scratch folder");
    return;
  }
  Comms::OutputState state;
  state.monotonicMs = PlatformTime::GetMonotonicMs;
  state.stateDirectory = [&dir] { return dir; };
  state.maxResponseSize.store(104857600);
  state.batch.flushMinEvents = 1;
  Comms::TrovexSettings settings;
  settings.hosts = {server->Url()};
  settings.bulkMaxSize = 1600;
  state.SetClient(Comms::TrovexClient::Create(settings, TlsConfig{}, state));
  // Values vary as in events, so gzip has real work.
  std::string values;
  for (uint64_t n = 0; values.size() < 960; ++n)
    values += std::to_string(n * 2654435761u % 99991) + ",";
  const std::string body = "{\"event\":{\"kind\":\"event\"},\"v\":[" + values + "0]}";
  const uint64_t documents = SendFullQueues(run, state, body);
  const size_t stored = server->DocumentCount("logs-endpoint.events.process-default");
  if (stored != documents) {
    const std::string error = "the server holds " + std::to_string(stored) + " of " +
                              std::to_string(documents) + " documents";
    run.SkipWithError(error.c_str());
  }
  run.SetItemsProcessed(static_cast<int64_t>(documents));
  run.SetBytesProcessed(static_cast<int64_t>(documents * body.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SendLoopToTrovex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
