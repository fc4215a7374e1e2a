// 100 MB artifacts (deflated and RC4-enciphered) from the loopback test server: the manager's
// download and check against a bare libcurl GET plus one SHA-256, the decode rate and peak
// RSS growth, an unchanged re-application, and how long the apply lock keeps a status request
// waiting while a global download holds it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "ArtifactEntry.h"
#include "ArtifactManager.h"
#include "CompressLib.h"
#include "CryptoLib.h"
#include "File.h"
#include "FilterListLoad.h"
#include "Hash.h"
#include "InstallPaths.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "support/HttpTestServer.h"

namespace {

constexpr size_t kDecodedBytes = 100u << 20;

struct BenchArtifact {
  std::string decoded;
  std::string encoded;
  ArtifactManifestEntry entry;
};

std::string BenchSha256(const std::string& data) {
  DigestSet digests;
  Hash::ComputeDigests(data.data(), data.size(), digests, false, false, true);
  return digests.sha256;
}

// Half random bytes, half runs, so that deflate has work and the stream stays large.
const BenchArtifact& Artifact100Mb() {
  static const BenchArtifact artifact = [] {
    BenchArtifact made;
    made.decoded.resize(kDecodedBytes);
    std::mt19937_64 random(7);
    for (size_t i = 0; i < kDecodedBytes; i += 8) {
      const uint64_t word = (i / 4096) % 2 == 0 ? random() : 0x4141414141414141ull;
      memcpy(&made.decoded[i], &word, 8);
    }
    Buffer packed;
    CompressLib::CompressBuffer(Buffer(made.decoded), packed, 1);
    made.encoded.assign(reinterpret_cast<const char*>(packed.GetData()), packed.GetSize());
    const std::string key = Artifacts::Rc4Key();
    CryptoLib::Instance().Rc4Transform(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                       reinterpret_cast<const uint8_t*>(made.encoded.data()),
                                       reinterpret_cast<uint8_t*>(made.encoded.data()),
                                       made.encoded.size());
    made.entry.identifier = "endpoint-trustlist-linux-v1";
    made.entry.compression = kCompressionZlib;
    made.entry.encryption = kEncryptionRc4;
    made.entry.decodedSize = made.decoded.size();
    made.entry.decodedSha256 = BenchSha256(made.decoded);
    made.entry.encodedSize = made.encoded.size();
    made.entry.encodedSha256 = BenchSha256(made.encoded);
    made.entry.relativeUrl = "/a/big";
    return made;
  }();
  return artifact;
}

constexpr const char* kBenchEmptyList = R"({"entries":[]})";
std::atomic<uint64_t> gBenchGets{0};

HttpTestServer& Server() {
  static HttpTestServer* server = [] {
    auto* made = new HttpTestServer([](const HttpSeen& seen, size_t) {
      if (seen.method == "GET") ++gBenchGets;
      if (seen.target == "/a/big") return HttpReply{200, Artifact100Mb().encoded, ""};
      if (seen.target == "/a/small") return HttpReply{200, kBenchEmptyList, ""};
      return HttpReply{404, "", ""};
    });
    made->StopRecording();
    return made;
  }();
  return *server;
}

std::shared_ptr<ArtifactManager> BenchManager() {
  auto manager = std::make_shared<ArtifactManager>();
  manager->sourceConfig = [](int32_t kind, ArtifactSourceConfig& out) {
    out = ArtifactSourceConfig(kind);
    out.baseUrls = {Server().Url()};
    out.relativeUrl = "/a/big";
    return StatusCode::Success;
  };
  return manager;
}

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A line of /proc/self/status in kB.
long StatusKb(const char* name) {
  FILE* file = fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  long value = 0;
  const size_t length = strlen(name);
  while (fgets(line, sizeof line, file) != nullptr) {
    if (strncmp(line, name, length) == 0) value = strtol(line + length + 1, nullptr, 10);
  }
  fclose(file);
  return value;
}

// Starts a fresh peak: VmHWM drops to the current resident size.
void ResetPeakRss() {
  if (FILE* file = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", file);
    fclose(file);
  }
}

void BM_BareCurlGetAndSha256(benchmark::State& state) {
  const std::string url = Server().Url() + "/a/big";
  Artifact100Mb();
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (BenchSha256(body) != Artifact100Mb().entry.encodedSha256) state.SkipWithError("digest");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Artifact100Mb().encoded.size()));
}
BENCHMARK(BM_BareCurlGetAndSha256)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ManagerDownloadAndCheck(benchmark::State& state) {
  auto manager = BenchManager();
  Artifact100Mb();
  for (auto _ : state) {
    Buffer body;
    bool retry = false, clientError = false;
    if (manager->DownloadArtifacts("/a/big", "global-configuration-v1", body, retry,
                                   clientError) != StatusCode::Success ||
        Artifacts::CheckEncoded(Artifact100Mb().entry, body) != StatusCode::Success) {
      state.SkipWithError("download");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Artifact100Mb().encoded.size()));
}
BENCHMARK(BM_ManagerDownloadAndCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Decode(benchmark::State& state) {
  const BenchArtifact& artifact = Artifact100Mb();
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Buffer encoded(artifact.encoded);
    const long before = StatusKb("VmRSS");
    ResetPeakRss();
    state.ResumeTiming();
    Buffer decoded;
    if (Artifacts::DecodeInPlace(artifact.entry, encoded, decoded) != StatusCode::Success) {
      state.SkipWithError("decode");
    }
    state.PauseTiming();
    growth = std::max(growth, StatusKb("VmHWM") - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(artifact.decoded.size()));
  // Against the encoded copy made before the decode plus the decoded content.
  state.counters["peak_rss_growth_mb"] = static_cast<double>(growth) / 1024.0;
  state.counters["encoded_plus_decoded_mb"] =
      static_cast<double>(artifact.encoded.size() + artifact.decoded.size()) / 1048576.0;
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(3);

// A status request waits for the apply lock that a global download holds.
void BM_ApplyLockWaitDuringDownload(benchmark::State& state) {
  auto manager = BenchManager();
  for (auto _ : state) {
    std::atomic<bool> held{false};
    std::thread download([&] {
      PolicyConfig::AcquireApplyLock(false);
      held = true;
      Buffer body;
      bool retry = false, clientError = false;
      manager->DownloadArtifacts("/a/big", "global-configuration-v1", body, retry, clientError);
      PolicyConfig::ReleaseApplyLock();
    });
    while (!held) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    PolicyConfig::AcquireApplyLock(false);
    const double waited = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    PolicyConfig::ReleaseApplyLock();
    download.join();
    state.counters["status_wait_ms"] = waited;
  }
}
BENCHMARK(BM_ApplyLockWaitDuringDownload)->Unit(benchmark::kMillisecond)->Iterations(3);

// The user manifest of the policy applied again unchanged: the 100 MB blocklist and four small
// lists, all already installed. Nothing is downloaded; the cost is the local copy, the checks
// and the decode that validation reads.
std::string BenchUserManifest() {
  const BenchArtifact& big = Artifact100Mb();
  const std::string small = kBenchEmptyList;
  std::string entries;
  for (const char* identifier :
       {"endpoint-exceptionlist-linux-v1", "endpoint-trustlist-linux-v1",
        "endpoint-eventfilterlist-linux-v1", "endpoint-hostisolationexceptionlist-linux-v1"}) {
    entries += std::string("\"") + identifier +
               R"(":{"relative_url":"/a/small","decoded_sha256":")" + BenchSha256(small) +
               R"(","decoded_size":)" + std::to_string(small.size()) +
               R"(,"encoded_sha256":")" + BenchSha256(small) +
               R"(","encoded_size":)" + std::to_string(small.size()) +
               R"(,"compression_algorithm":"none","encryption_algorithm":"none"},)";
  }
  entries += R"("endpoint-blocklist-linux-v1":{"relative_url":"/a/big","decoded_sha256":")" +
             big.entry.decodedSha256 + R"(","decoded_size":)" +
             std::to_string(big.entry.decodedSize) + R"(,"encoded_sha256":")" +
             big.entry.encodedSha256 + R"(","encoded_size":)" +
             std::to_string(big.entry.encodedSize) +
             R"(,"compression_algorithm":"zlib","encryption_algorithm":"RC4-9b3e7d1a6f2c48e05d9a7c3b1e6f4d82"})";
  return R"({"manifest_version":"1","schema_version":"v1","artifacts":{)" + entries + "}}";
}

void BM_UnchangedReapplication(benchmark::State& state) {
  char root[] = "/tmp/artifact-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) {
    state.SkipWithError("install root");
    return;
  }
  InstallLib::SetInstallRoot(root);
  FilterLib::InstallFilterListLoader();
  const std::string manifest = BenchUserManifest();
  {
    auto manager = BenchManager();
    if (manager->InitializeFromManifest(manifest) != StatusCode::Success) {
      state.SkipWithError("first installation");
    }
  }
  auto manager = BenchManager();
  const uint64_t getsBefore = gBenchGets.load();
  for (auto _ : state) {
    if (manager->InitializeFromManifest(manifest) != StatusCode::Success) {
      state.SkipWithError("re-application");
    }
  }
  state.counters["gets_per_reapplication"] =
      static_cast<double>(gBenchGets.load() - getsBefore) /
      static_cast<double>(std::max<uint64_t>(state.iterations(), 1));
  PlatformFile::RemoveTree(root);
  InstallLib::SetInstallRoot("");
}
BENCHMARK(BM_UnchangedReapplication)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
