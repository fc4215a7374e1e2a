#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "HubrikFileApi.h"
#include "ResponseActionTransaction.h"
#include "ResponseActionsState.h"
#include "Value.h"
#include "support/HttpTestServer.h"

// A 100 MB upload through the file API client against a bare libcurl PUT loop of the same
// chunks, both to one loopback server that keeps nothing.
namespace {

constexpr size_t kUploadBenchSize = 100u << 20;
constexpr uint32_t kUploadBenchChunk = 4u << 20;

class BenchTransaction : public ResponseActions::ResponseActionTransaction {
 public:
  StatusCode CountFailure(int32_t, const std::string&) override { return StatusCode::Success; }
  StatusCode WriteTypeKeys(Value::Map&) const override { return StatusCode::Success; }
  StatusCode ReadTypeKeys(const Value::Map&) override { return StatusCode::Success; }
};

struct UploadBenchSetup {
  std::string folder;
  std::string path;
  std::unique_ptr<HttpTestServer> server;
};

UploadBenchSetup& Setup() {
  static UploadBenchSetup* setup = [] {
    auto* s = new UploadBenchSetup;
    char folder[] = "/tmp/file-api-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    s->folder = folder;
    s->path = s->folder + "/upload.zip";
    std::string content(kUploadBenchSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4093);
    FILE* out = fopen(s->path.c_str(), "w");
    if (out == nullptr || fwrite(content.data(), 1, content.size(), out) != content.size()) abort();
    fclose(out);
    static std::string remove = s->folder;
    atexit([] { std::filesystem::remove_all(remove); });
    s->server = std::make_unique<HttpTestServer>([](const HttpSeen& request, size_t) {
      if (request.method == "POST" && request.target == "/api/hubrik/uploads")
        return HttpReply{
            200, "{\"upload_id\":\"b\",\"chunk_size\":" + std::to_string(kUploadBenchChunk) + "}",
            ""};
      return HttpReply{200, "{}", ""};
    });
    s->server->StopRecording();
    std::lock_guard locked(ResponseActions::State().settingsMutex);
    ResponseActions::State().settings.baseUrls = {s->server->Url()};
    ResponseActions::State().settings.apiKey = "bench";
    return s;
  }();
  return *setup;
}

void BM_FileApiUpload(benchmark::State& state) {
  UploadBenchSetup& s = Setup();
  Value::Map description;
  description.SetString("file_name", "upload.zip");
  for (auto _ : state) {
    BenchTransaction transaction;
    if (ResponseActions::HubrikFileApiConsumer::Upload(transaction, s.path, description,
                                                       "upload.zip") != StatusCode::Success)
      state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBenchSize));
}
BENCHMARK(BM_FileApiUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t DiscardUploadReply(char*, size_t size, size_t count, void*) { return size * count; }

void BM_BareCurlPutLoop(benchmark::State& state) {
  UploadBenchSetup& s = Setup();
  std::vector<char> chunk(kUploadBenchChunk);
  for (auto _ : state) {
    const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardUploadReply);
    for (size_t n = 0;; ++n) {
      const ssize_t got = read(fd, chunk.data(), chunk.size());
      if (got <= 0) break;
      const std::string url = s.server->Url() + "/api/hubrik/uploads/b/" + std::to_string(n);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, chunk.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(got));
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("PUT failed");
    }
    curl_easy_cleanup(curl);
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadBenchSize));
}
BENCHMARK(BM_BareCurlPutLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
