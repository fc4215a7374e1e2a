// The output's two roads at 1 KiB events: the send loop from a full replay queue to the
// database's loopback server (gzip bulk), and the whole road of the service, intake → document
// log → replay → send loop → file, measured until the resume mark covers the last event.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "Comms.h"
#include "DocumentLogging.h"
#include "LastId.h"
#include "PlatformTime.h"
#include "SendLoop.h"
#include "TestServer.h"
#include "TrovexClient.h"
#include "Value.h"
#include "support/DocumentLogFixture.h"

namespace {

std::string Id(uint64_t n) {
  char text[32];
  snprintf(text, sizeof text, "AAAAAAAA%016llu", static_cast<unsigned long long>(n));
  return text;
}

std::string ScratchFolder(const char* name) {
  std::string dir = std::string("/tmp/") + name + "-XXXXXX";
  if (!mkdtemp(dir.data())) return {};
  return dir;
}

void BM_SendLoopToTrovex(benchmark::State& run) {
  trovex::testserver::Options options;
  options.recordBodies = false;
  options.recordRequests = false;
  auto server = trovex::testserver::Server::Start(options);
  const std::string dir = ScratchFolder("trovex-bench");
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
  Comms::SendLoop loop(state);
  // Values vary as in events, so gzip has real work.
  std::string values;
  for (uint64_t n = 0; values.size() < 960; ++n) values += std::to_string(n * 2654435761u % 99991) + ",";
  const std::string body = "{\"event\":{\"kind\":\"event\"},\"v\":[" + values + "0]}";
  uint64_t next = 1;
  uint64_t documents = 0;
  for (auto _ : run) {
    run.PauseTiming();
    for (uint64_t i = 0; i < state.batch.memEvents; ++i) {
      auto document = std::make_shared<Comms::DataStreamDocument>();
      document->id = Id(next++);
      document->index = "logs-endpoint.events.process-default";
      document->document = body;
      document->rejected = false;
      document->is_event = true;
      state.replay.queue.Push(document);
    }
    run.ResumeTiming();
    for (int passes = 0; (state.replay.queue.Size() > 0 || loop.Pending() > 0) && passes < 100; ++passes)
      loop.Pass();
    documents += state.batch.memEvents;
  }
  if (server->DocumentCount("logs-endpoint.events.process-default") != documents)
    run.SkipWithError(("not every document reached the server: " + std::to_string(server->DocumentCount("logs-endpoint.events.process-default")) + " of " + std::to_string(documents)).c_str());
  run.SetItemsProcessed(static_cast<int64_t>(documents));
  run.SetBytesProcessed(static_cast<int64_t>(documents * body.size()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SendLoopToTrovex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntakeToFile(benchmark::State& run) {
  const std::string dir = ScratchFolder("road-bench");
  if (dir.empty()) {
    run.SkipWithError("no scratch folder");
    return;
  }
  const std::string state = dir + "/state";
  std::filesystem::create_directory(state);
  TestSettings settings;
  DocumentLogging::Logger logger(TestEnvironment(state, settings));
  Comms::OutputState output;
  output.logger = &logger;
  output.stateDirectory = [state] { return state; };
  output.monotonicMs = PlatformTime::GetMonotonicMs;
  Comms::Component component(output);
  if (logger.Start() != StatusCode::Success || component.Start() != StatusCode::Success) {
    run.SkipWithError("the output did not start");
    return;
  }
  Comms::CommsSettings comms;
  comms.type = Comms::OutputType::File;
  comms.filePath = dir + "/events.ndjson";
  comms.batch.flushTimeoutMs = 20;
  Comms::ConfigureOutcome outcome;
  component.Configure(comms, outcome);
  output.replay.SetReplayWait(10);
  output.batchPollMs = 5;

  const std::string payload(900, 'p');
  const int64_t perIteration = run.range(0);
  uint64_t documents = 0;
  for (auto _ : run) {
    for (int64_t i = 0; i < perIteration; ++i) {
      Value::Map document;
      document.ParseJson(R"({"event":{"kind":"event","sequence":)" + std::to_string(documents + i) +
                             R"(},"data_stream":{"type":"logs","dataset":"endpoint.events.process","namespace":"default"},"payload":")" +
                             payload + "\"}",
                         false);
      if (Comms::EnqueueDocument(document, false) != StatusCode::Success) {
        run.SkipWithError("intake refused an event");
        break;
      }
    }
    const std::string last = output.lastLoggedId;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string mark;
    while ((LastId::Read(state, mark) != StatusCode::Success || mark != last) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (mark != last) {
      run.SkipWithError("the resume mark never reached the last event");
      break;
    }
    documents += static_cast<uint64_t>(perIteration);
  }
  component.Stop();
  logger.Stop();
  run.SetItemsProcessed(static_cast<int64_t>(documents));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_IntakeToFile)->Arg(3200)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
