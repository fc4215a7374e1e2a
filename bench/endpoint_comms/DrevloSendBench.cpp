// Framed batches of 1 KiB documents to the loopback log server, acknowledged in full.
#include <benchmark/benchmark.h>

#include <string>

#include "DrevloClient.h"
#include "support/DrevloTestServer.h"

namespace {

void DrevloSend(benchmark::State& state) {
  DrevloTestServer server;
  server.StopRecording();
  Comms::DrevloSettings settings;
  settings.hosts = {server.Address()};
  auto client = Comms::DrevloClient::Create(settings);
  Comms::DocumentList documents;
  for (size_t i = 0; i < 2048; ++i) {
    auto document = std::make_shared<Comms::DataStreamDocument>();
    document->document = "{\"n\":" + std::to_string(i) + ",\"message\":\"" +
                         std::string(1000, static_cast<char>('a' + i % 26)) + "\"}";
    document->index = "logs-endpoint.events.process-default";
    document->id = std::to_string(100000 + i);
    document->is_event = true;
    documents.push_back(document);
  }
  for (auto _ : state) {
    Comms::DocumentList pending = documents;
    Comms::DocumentList sent;
    std::string mark;
    if (client->Send(pending, sent, mark) != 0 || sent.size() != documents.size()) {
      state.SkipWithError("batch not acknowledged");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * documents.size()));
}

BENCHMARK(DrevloSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
