#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "EndpointDiagnosticsProvider.h"
#include "File.h"
#include "InstallPaths.h"

namespace {

// A scratch installation with ten 1 MiB log files, a user artifact and a heap profile.
class DiagnosticsBenchRoot {
 public:
  DiagnosticsBenchRoot() {
    char folder[] = "/tmp/diagnostics-bench-XXXXXX";
    root_ = ::mkdtemp(folder) != nullptr ? folder : "";
    InstallLib::SetInstallRoot(root_);
    logs_ = root_ + "/logs";
    ::mkdir(logs_.c_str(), 0700);
    const std::string line(127, 'x');
    for (int i = 0; i < 10; ++i) {
      std::ofstream log(logs_ + "/endpoint-" + std::to_string(i) + ".log");
      for (int j = 0; j < 8192; ++j) log << line << '\n';
    }
    const std::string cache = InstallLib::GetCacheDirectory();
    ::mkdir((cache + "artifacts").c_str(), 0700);
    ::mkdir((cache + "artifacts/user-artifacts").c_str(), 0700);
    std::ofstream(cache + "artifacts/user-artifacts/model.bin") << std::string(1 << 20, 'm');
    std::ofstream(InstallLib::GetStateDirectory() + "heap_info.0.heap") << "heap";
  }
  ~DiagnosticsBenchRoot() {
    InstallLib::SetInstallRoot("");
    if (!root_.empty()) PlatformFile::RemoveTree(root_);
  }

  EndpointDiagnosticsProvider::Seams Seams() const {
    EndpointDiagnosticsProvider::Seams seams;
    const std::string logs = logs_;
    seams.logDirectory = [logs] { return logs; };
    seams.readStoredConfig = [](std::string& text) {
      text = R"({"output":{"password":"p","hosts":["https://db:9200"]}})";
      return StatusCode(StatusCode::Success);
    };
    // No sampler time: the first metrics request fails and the sampler ends at once.
    seams.sendWriteMetrics = [] { return StatusCode(StatusCode::NotFound); };
    seams.requestMetadataSend = [] {};
    return seams;
  }

 private:
  std::string root_;
  std::string logs_;
};

void BM_ArchiveBundleWithoutSampler(benchmark::State& state) {
  DiagnosticsBenchRoot root;
  for (auto _ : state) {
    ArchiveDiagnosticsProvider provider;
    provider.SetSeams(root.Seams());
    std::string path;
    benchmark::DoNotOptimize(provider.CreateArchive(path, false));
  }
}
BENCHMARK(BM_ArchiveBundleWithoutSampler)->Unit(benchmark::kMillisecond);

void BM_ActionEntries(benchmark::State& state) {
  DiagnosticsBenchRoot root;
  for (auto _ : state) {
    ActionDiagnosticsProvider provider;
    provider.SetSeams(root.Seams());
    std::vector<EndpointDiagnostics::DiagnosticsEntry> entries;
    benchmark::DoNotOptimize(provider.CollectEntries(entries, false));
  }
}
BENCHMARK(BM_ActionEntries)->Unit(benchmark::kMillisecond);

}  // namespace
