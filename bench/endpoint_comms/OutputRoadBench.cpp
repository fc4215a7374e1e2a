// The whole road of the service at 1 KiB events, intake → document log → replay → send loop →
// file, measured until the resume mark covers the last event.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "Comms.h"
#include "DocumentLogging.h"
#include "LastId.h"
#include "PlatformTime.h"
#include "Value.h"
#include "support/DocumentLogFixture.h"

namespace {

void BM_IntakeToFile(benchmark::State& run) {
  char folder[] = "/tmp/road-bench-XXXXXX";
  const std::string dir = mkdtemp(folder) ? folder : "";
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
      document.ParseJson(R"({"event":{"kind":"event","sequence":)" +
                             std::to_string(documents + i) + R"(},"data_stream":{"type":"logs",)" +
                             R"("dataset":"endpoint.events.process","namespace":"default"},)" +
                             R"("payload":")" + payload + "\"}",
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
