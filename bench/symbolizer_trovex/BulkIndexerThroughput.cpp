// The bulk indexer with the service's settings (two 2 MiB buffers, one flush worker, gzip level
// 1) writing 10,000 stack-frame documents to the loopback test server, which its buffers send
// as one request; compare with BM_Bulk/1/10000 of BulkThroughput, which sends a ready-made
// body of the same documents and does not decode the reply. Items are
// documents; "compressed_bytes_per_second" is what went over the wire.
#include <benchmark/benchmark.h>

#include "BulkIndexer.h"
#include "TestServer.h"
#include "Trovex.h"

namespace {

std::string Document(int i) {
  return "{\"ecs.version\":\"1.12.0\",\"Stackframe.function.name\":[\"symbolize_frame_" + std::to_string(i % 97) +
         "\"],\"Stackframe.file.name\":[\"src/symbolizer/frames.cc\"],\"Stackframe.line.number\":[" +
         std::to_string(100 + i % 400) + "],\"Stackframe.function.offset\":[" + std::to_string(i * 7 % 300) + "]}\n";
}

void BM_BulkIndexer(benchmark::State& state) {
  const int documents = 10000;
  trovex::testserver::Options options;
  options.recordBodies = false;
  auto server = trovex::testserver::Server::Start(options);
  trovex::Config config;
  config.Addresses = {server->Url()};
  auto client = trovex::NewClient(config).value();
  std::vector<trovex::tvqutil::BulkIndexerItem> items(documents);
  for (int i = 0; i < documents; ++i) {
    items[i].Index = "profiling-stackframes";
    items[i].Action = "index";
    items[i].DocumentID = "frame-" + std::to_string(i);
    items[i].Document = Document(i);
  }
  int64_t wire = 0;
  for (auto _ : state) {
    trovex::tvqutil::BulkIndexerConfig bi;
    bi.Client = client;
    bi.FlushNumBuffers = 2;
    bi.FlushBytes = 2 * 1024 * 1024;
    bi.FlushConcurrency = 1;
    bi.FlushInterval = std::chrono::seconds(4);
    bi.Timeout = std::chrono::seconds(120);
    auto indexer = trovex::tvqutil::NewBulkIndexer(bi).value();
    auto ctx = trovex::Context::Background();
    for (const auto& item : items) (void)indexer->Add(ctx, item);
    (void)indexer->Close(ctx);
    if (indexer->Stats().NumFlushed != static_cast<uint64_t>(documents)) {
      state.SkipWithError("documents were lost");
      break;
    }
    state.PauseTiming();
    for (const auto& r : server->Requests()) wire += static_cast<int64_t>(r.wireBodySize);
    server->ClearRequests();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * documents);
  state.counters["compressed_bytes_per_second"] = benchmark::Counter(static_cast<double>(wire), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BulkIndexer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

std::string Reply() {
  std::string reply = "{\"took\":30,\"errors\":false,\"items\":[";
  for (int i = 0; i < 10000; ++i) {
    if (i) reply += ',';
    reply += "{\"index\":{\"_index\":\"profiling-stackframes\",\"_id\":\"frame-" + std::to_string(i) +
             "\",\"_version\":1,\"result\":\"created\",\"_shards\":{\"total\":1,\"successful\":1,\"failed\":0},"
             "\"_seq_no\":" + std::to_string(i) + ",\"_primary_term\":1,\"status\":201}}";
  }
  return reply + "]}";
}

// The reply to one request of 10,000 documents decoded into a list of items, as a configured
// decoder sees it.
void BM_DecodeBulkReply(benchmark::State& state) {
  const std::string reply = Reply();
  for (auto _ : state) {
    trovex::tvqutil::BulkIndexerResponse out;
    if (trovex::tvqutil::DecodeBulkResponse(reply, out) || out.Items.size() != 10000) {
      state.SkipWithError("reply did not decode");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_DecodeBulkReply)->Unit(benchmark::kMillisecond);

// The same reply read item by item, as the indexer itself reads it: its own share of a
// request's round trip.
void BM_ScanBulkReply(benchmark::State& state) {
  const std::string reply = Reply();
  for (auto _ : state) {
    trovex::tvqutil::BulkIndexerResponse head;
    int64_t created = 0;
    auto err = trovex::tvqutil::ScanBulkResponse(
        reply, head, [&](const trovex::tvqutil::BulkIndexerResponseItem& item) { created += item.Status == 201; });
    if (err || created != 10000) {
      state.SkipWithError("reply did not scan");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_ScanBulkReply)->Unit(benchmark::kMillisecond);

}  // namespace
