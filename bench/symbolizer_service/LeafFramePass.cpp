// Leaf frames through the whole pass on loopback: one queue entry of 10 frames per iteration,
// whose range search answers with 10,000 hits. Items are frames. BM_DecodeRangeReply decodes
// one such reply alone; its time over the pass's time per entry is the share spent decoding.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "LeafFrames.h"
#include "Resolution.h"
#include "TestServer.h"

namespace {

using json = nlohmann::json;
using namespace symbolizer;

constexpr int kRanges = 10000;
const symbols::FileID kFile{0x1122334455667788ULL, 0x99ULL};

std::string Ip(uint64_t address) {
  auto body = json::parse(rangeQueryBody({symbols::FrameID{kFile, address}}));
  return body["query"]["bool"]["filter"][0]["terms"]["Symbol.exec.pcrange"][0];
}

struct Setup {
  std::unique_ptr<trovex::testserver::Server> server;
  std::shared_ptr<TrovexClient> client;
  std::shared_ptr<Service> symbolizer;
  std::vector<symbols::FrameID> frames;

  Setup() {
    trovex::testserver::Options options;
    options.recordRequests = false;
    server = trovex::testserver::Server::Start(options);
    for (const char* alias : {kStackFramesIndex, kLeafFramesQueue}) server->SetAlias(alias, alias);
    // Every range covers every frame: each search finds all of them.
    std::string low = Ip(0x1000), high = Ip(0x100000);
    for (int i = 0; i < kRanges; ++i) {
      json doc = {{"Symbol.file.id", kFile.Base64()},
                  {"Symbol.function.name", "function_" + std::to_string(i)},
                  {"Symbol.file.name", "src/file_" + std::to_string(i % 50) + ".c"},
                  {"Symbol.depth", i % 4},
                  {"Symbol.linetable.base", 0x1000},
                  {"Symbol.linetable.length", 0xff000},
                  {"Symbol.linetable.offsets", "AAQ"},
                  {"Symbol.linetable.lines", "Cgs"},
                  {"Symbol.exec.pcrange", {{"gte", low}, {"lt", high}}}};
      server->PutDocument("profiling-symbols-global", "r" + std::to_string(i), doc.dump());
    }
    auto service = tvqconfig::Service::NewService().value();
    agent::flags::FlagSet set("bench");
    (void)service->SourceConfigurations(set, {"-E", "output.trovex.hosts=" + server->Url()}, {});
    client = newTrovexClient(trovex::Context::Background(), *service, nullptr, "").value();
    symbolizer = std::make_shared<Service>();
    symbolizer->nvaCon = std::make_shared<NvaClientV2>();
    symbolizer->config = service;
    for (int i = 0; i < 10; ++i) frames.push_back({kFile, 0x2000 + 0x100 * static_cast<uint64_t>(i)});
  }
};

Setup& Shared() {
  static Setup* setup = new Setup;
  return *setup;
}

void BM_LeafFramePass(benchmark::State& state) {
  auto& s = Shared();
  LeafFramePass pass(s.client, s.symbolizer, std::chrono::seconds(10));
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.server->PutDocument(kLeafFramesQueue, "q" + std::to_string(n++),
                          LeafFrameSymbolizationData(s.frames, 0, std::chrono::system_clock::now() - std::chrono::hours(1)));
    state.ResumeTiming();
    pass();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.frames.size()));
}
BENCHMARK(BM_LeafFramePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeRangeReply(benchmark::State& state) {
  auto& s = Shared();
  auto& search = s.client->client->Search;
  auto reply = search(search.WithIndex({"profiling-symbols-global", "profiling-symbols-private"}), search.WithSize(10000),
                      search.WithTrackTotalHits(false), search.WithBody(trovex::MakeBody(rangeQueryBody(s.frames))));
  std::string text = trovex::ReadAll(*reply.value().Body).value();
  for (auto _ : state) {
    auto parsed = symbols::SymbolsResponse::Parse(text);
    if (!parsed.ok()) {
      state.SkipWithError("reply did not decode");
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  state.SetLabel(std::to_string(text.size() / 1024) + " KiB reply");
}
BENCHMARK(BM_DecodeRangeReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
