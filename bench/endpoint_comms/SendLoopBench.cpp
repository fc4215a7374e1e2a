// Send-loop throughput from a full replay queue to the file client, 1 KiB documents.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FileClient.h"
#include "PlatformTime.h"
#include "SendLoop.h"

namespace {

std::string Id(uint64_t n) {
  char text[32];
  snprintf(text, sizeof text, "AAAAAAAA%016llu", static_cast<unsigned long long>(n));
  return text;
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
  Comms::SendLoop loop(state);
  const std::string body = "{\"payload\":\"" + std::string(1000, 'x') + "\"}";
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
    while (state.replay.queue.Size() > 0) loop.Pass();
    documents += state.batch.memEvents;
  }
  run.SetItemsProcessed(static_cast<int64_t>(documents));
  run.SetBytesProcessed(static_cast<int64_t>(documents * body.size()));
  unlink(path.c_str());
  unlink((std::string(dir) + "/last-document-id.json").c_str());
  rmdir(dir);
}
BENCHMARK(BM_SendLoopToFile)->Unit(benchmark::kMillisecond);

}  // namespace
