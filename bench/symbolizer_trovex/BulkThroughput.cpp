// Bulk requests of stack-frame documents to the loopback test server, with and without
// gzip request bodies. Items are documents.
#include <benchmark/benchmark.h>

#include "TestServer.h"
#include "Trovex.h"

namespace {

std::string BulkBody(int documents) {
  std::string body;
  for (int i = 0; i < documents; ++i) {
    body += "{\"index\":{\"_index\":\"profiling-stackframes\",\"_id\":\"frame-" + std::to_string(i) + "\"}}\n";
    body += "{\"ecs.version\":\"1.12.0\",\"Stackframe.function.name\":[\"symbolize_frame_" + std::to_string(i % 97) +
            "\"],\"Stackframe.file.name\":[\"src/symbolizer/frames.cc\"],\"Stackframe.line.number\":[" +
            std::to_string(100 + i % 400) + "],\"Stackframe.function.offset\":[" + std::to_string(i * 7 % 300) + "]}\n";
  }
  return body;
}

void BM_Bulk(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  const int documents = static_cast<int>(state.range(1));
  trovex::testserver::Options options;
  options.recordRequests = false;
  auto server = trovex::testserver::Server::Start(options);
  trovex::Config config;
  config.Addresses = {server->Url()};
  config.CompressRequestBody = gzip;
  config.CompressRequestBodyLevel = 1;
  auto client = trovex::NewClient(config).value();
  const std::string body = BulkBody(documents);
  for (auto _ : state) {
    auto sent = client->Bulk(trovex::MakeBody(body));
    if (!sent.ok() || sent.value().StatusCode != 200) {
      state.SkipWithError("bulk request failed");
      break;
    }
    benchmark::DoNotOptimize(sent.value().Body);
  }
  state.SetItemsProcessed(state.iterations() * documents);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.SetLabel(gzip ? "gzip level 1" : "plain");
}
// Requests of 1,000 documents, and of 10,000 as the bulk indexer's 2 MiB buffers send them.
BENCHMARK(BM_Bulk)->Args({0, 1000})->Args({1, 1000})->Args({1, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
