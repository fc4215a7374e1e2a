#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Certificates.h"
#include "CloudServices.h"
#include "Log.h"
#include "support/HttpTestServer.h"
#include "support/ScratchDir.h"
#include "support/TestPki.h"

namespace {

constexpr size_t kFieldSets = 10240;

// An alert with every field of the cache's field sets; `hit` names the one whose value was
// cached, all others carry a value no verdict was stored for.
ReputationRequest& WideRequest(ReputationRequest& request, size_t hit) {
  request.source = AlertSourceBehavior;
  for (size_t i = 0; i < kFieldSets; ++i) {
    request.document.SetString("f" + std::to_string(i), i == hit ? "cached" : "other");
  }
  return request;
}

std::shared_ptr<ReputationCacheSet> FullCache() {
  auto caches = std::make_shared<ReputationCacheSet>(kFieldSets, kFieldSets);
  ReputationRequest stored;
  stored.source = AlertSourceBehavior;
  for (size_t i = 0; i < kFieldSets; ++i) {
    const std::string field = "f" + std::to_string(i);
    stored.document = Value::Map();
    stored.document.SetString(field, "cached");
    caches->Store(stored, {field}, VerdictBlock, 1000);
  }
  return caches;
}

// The most recently stored field set answers first; the oldest one only after every other set
// missed.
void BM_CacheHitAmongFieldSets(benchmark::State& state) {
  const auto caches = FullCache();
  const size_t hit = state.range(0) == 0 ? kFieldSets - 1 : 0;
  ReputationRequest request;
  WideRequest(request, hit);
  for (auto _ : state) {
    benchmark::DoNotOptimize(caches->Find(request, 2000));
  }
  state.SetLabel(state.range(0) == 0 ? "most recent set" : "oldest set (worst case)");
}
BENCHMARK(BM_CacheHitAmongFieldSets)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

struct BenchPeer {
  BenchPeer() {
    const Issued ca = TestPki::MakeCa("Bench CA");
    const Issued leaf = TestPki::MakeLeaf("127.0.0.1", ca);
    Certificates::SetRootSources({{dir.Put("roots.pem", ca.certPem)}, {}});
    server = std::make_unique<HttpTestServer>(
        [this](const HttpSeen&, size_t) { return HttpReply{200, answer, ""}; },
        leaf.certPem + ca.certPem, leaf.keyPem);
    server->StopRecording();
  }
  std::unique_ptr<CloudServices> Cloud(PolicyCloudServices& settings) {
    CloudEnvironment environment;
    environment.cacheDirectory = dir.Path();
    environment.defaultReputationUrl = server->Url();
    auto cloud = std::make_unique<CloudServices>(environment);
    settings.cloud = settings.telemetry = true;
    settings.productionCacheSize = settings.diagnosticCacheSize = 1024;
    settings.reputationUrl = server->Url() + "/api/";
    cloud->Configure(&settings);
    return cloud;
  }
  ScratchDir dir;
  std::string answer = R"({"conclusion":"none"})";
  std::unique_ptr<HttpTestServer> server;
};

void BM_CheckAlertSynchronous(benchmark::State& state) {
  BenchPeer peer;
  const bool hit = state.range(0) == 1;
  peer.answer = hit ? R"({"conclusion":"block","fields_to_cache":["process.name"]})"
                    : R"({"conclusion":"none"})";
  PolicyCloudServices settings;
  auto cloud = peer.Cloud(settings);
  Value::Map alert;
  alert.SetAtPath("process.name", true, "evil");
  cloud->CheckAlert(AlertSourceRules, "r1", alert, false, {}, true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cloud->CheckAlert(AlertSourceRules, "r1", alert, false, {}, true));
  }
  state.SetLabel(hit ? "cached verdict" : "request over loopback TLS");
}
BENCHMARK(BM_CheckAlertSynchronous)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// How long a rules-engine check waits for the queue while another thread collects a 100 MiB
// sample under it.
void BM_RulesEngineWaitDuringCollection(benchmark::State& state) {
  BenchPeer peer;
  const std::string big = peer.dir / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 100; ++i) out << block;
  }
  peer.answer = R"({"conclusion":"none","to_collect":[{"alert_field":"file.path",)"
                R"("upload_url":"https://127.0.0.1:9/put"}]})";
  PolicyCloudServices settings;
  settings.sampleCollection = true;
  settings.productionSampleBytesPerHour = settings.diagnosticSampleBytesPerHour = 524288000;
  settings.maxSampleSizeBytes = 104857600;
  auto cloud = peer.Cloud(settings);
  Value::Map alert;
  alert.SetAtPath("file.path", true, big);
  Value::Map other;
  other.SetAtPath("process.name", true, "bash");
  for (auto _ : state) {
    std::atomic<bool> started{false};
    std::thread collector([&] {
      started = true;
      cloud->CheckAlert(AlertSourceRules, "r1", alert, false, {}, true);
    });
    while (!started.load()) std::this_thread::yield();
    // Let the collector reach its collection, then time one check of the rules engine.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto begin = std::chrono::steady_clock::now();
    cloud->CheckAlert(AlertSourceBehavior, "", other, false, {}, false);
    const auto waited = std::chrono::steady_clock::now() - begin;
    collector.join();
    state.SetIterationTime(std::chrono::duration<double>(waited).count());
    cloud->StopWorkers();
  }
}
BENCHMARK(BM_RulesEngineWaitDuringCollection)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
