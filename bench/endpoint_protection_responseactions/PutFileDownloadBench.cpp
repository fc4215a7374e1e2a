#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "Hash.h"
#include "InstallPaths.h"
#include "PutFileResponseAction.h"
#include "ResponseActionsState.h"
#include "StringLib.h"
#include "TransactionStore.h"
#include "support/HttpTestServer.h"

// A 100 MB put-file: download, SHA-256 check and placement into the work directory, against a
// bare libcurl GET of the same body hashed in memory, both from one loopback server.
namespace {

constexpr size_t kPutFileBenchSize = 100u << 20;

struct PutFileBenchSetup {
  std::string root;
  std::string content;
  std::string sha256;
  std::unique_ptr<HttpTestServer> server;
};

std::string PutFileBenchSha(const std::string& data) {
  auto hash = Hash::Create(Hash::Sha256);
  std::string hex;
  if (!hash || hash->Update(data.data(), data.size()) != 0 || hash->FinalHex(hex) != 0) abort();
  return hex;
}

PutFileBenchSetup& PutFileSetup() {
  static PutFileBenchSetup* setup = [] {
    auto* s = new PutFileBenchSetup;
    char folder[] = "/tmp/put-file-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    s->root = folder;
    static std::string remove = s->root;
    atexit([] { std::filesystem::remove_all(remove); });
    s->content.resize(kPutFileBenchSize);
    for (size_t i = 0; i < s->content.size(); ++i) s->content[i] = static_cast<char>(i * 29 + i / 4091);
    s->sha256 = PutFileBenchSha(s->content);
    s->server = std::make_unique<HttpTestServer>(
        [s](const HttpSeen&, size_t) { return HttpReply{200, s->content, ""}; });
    s->server->StopRecording();
    InstallLib::SetInstallRoot(s->root);
    if (ResponseActions::CreateWorkDirectory() != 0) abort();
    std::lock_guard locked(ResponseActions::State().settingsMutex);
    ResponseActions::State().settings.baseUrls = {s->server->Url()};
    ResponseActions::State().settings.apiKey = "bench";
    return s;
  }();
  return *setup;
}

void BM_PutFileDownloadAndCheck(benchmark::State& state) {
  PutFileBenchSetup& s = PutFileSetup();
  std::string type;
  if (ResponseActions::MakeTypeDirectory(PutFileResponseAction::kCommand, type) != 0) abort();
  size_t made = 0;
  for (auto _ : state) {
    PutFileResponseAction::PutFileTransaction transaction;
    transaction.state = 2;
    transaction.actionId = "bench-" + std::to_string(++made);
    transaction.startedAt = "2026-12-16T09:00:00Z";
    transaction.path = "placed";
    transaction.fileSha256 = s.sha256;
    transaction.fileId = "f";
    if (ResponseActions::MakeTransactionDirectory(PutFileResponseAction::kCommand, type,
                                                  transaction.actionId, false,
                                                  transaction.directory) != 0 ||
        ResponseActions::SaveState(transaction) != 0)
      abort();
    if (PutFileResponseAction::Download(transaction) != 0) state.SkipWithError("download failed");
    state.PauseTiming();
    std::filesystem::remove(transaction.targetPath);
    std::filesystem::remove_all(transaction.directory);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutFileBenchSize));
}
BENCHMARK(BM_PutFileDownloadAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t PutFileBenchCollect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurlGetAndHash(benchmark::State& state) {
  PutFileBenchSetup& s = PutFileSetup();
  const std::string url = s.server->Url() + "/api/hubrik/file/f";
  for (auto _ : state) {
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &PutFileBenchCollect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("GET failed");
    curl_easy_cleanup(curl);
    if (PutFileBenchSha(body) != s.sha256) state.SkipWithError("hash differs");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPutFileBenchSize));
}
BENCHMARK(BM_BareCurlGetAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
