// The permission answer of file scoring (a cached clean ELF, an uncached 1 MiB one, an uncached
// 75 MiB one and an uncached small one this process runs) beside the capture's allow-at-once
// answer, and the close-after-write events the classify pass decides per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "AlertDetails.h"
#include "FileObjectInMemoryCache.h"
#include "FileScore.h"
#include "FileScoreCache.h"
#include "FileScoreShared.h"
#include "Value.h"
#include "WriteSuppressionCache.h"

namespace {

constexpr uint64_t kLargestScored = 78643200;

std::string BenchElf(size_t size) {
  std::string bytes = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(9, '\0');
  bytes += std::string("\x02\x00", 2);
  bytes.resize(size, 'a');
  return bytes;
}

// Scoring as a prevention policy leaves it: one production model, the signatures of one rule.
struct BenchScoring {
  BenchScoring() {
    if (YaraLib::Get() == nullptr) {
      YaraLib::Create();
      YaraLib::Initialize();
    }
    Value::Map artifact;
    artifact.SetString("version", "1");
    artifact.AddVector("yara_rules");
    Value::Map rule;
    rule.SetStringVector("scan_context", {"file"});
    rule.SetStringVector("arch_context", {"x86"});
    rule.SetString("yara_rule_data",
                   R"(rule bench_marker { strings: $a = "NORVANE-BENCH-MARKER" condition: $a })");
    artifact.AppendMap("yara_rules", rule);
    const std::string text = artifact.ToJson();
    std::string message;
    FileScore::State& state = FileScore::GetState();
    WriteLocked locked(state.lock);
    YaraLib::LoadRules({SignatureArtifact{text, MalwareModelNames::Production().ruleSet}}, "file",
                       state.signatureKey, message);
    auto model = std::make_shared<MalwareModel>();
    model->identifier = "bench";
    model->version = "1";
    model->artifactsHash = "bench";
    state.productionModel = model;
    FileScore::ModelSettings production;
    production.detection = true;
    production.prevention = true;
    FileScore::StoreSettings(state, production, FileScore::ModelSettings{});
    state.stopping.store(false);
    FileScore::EventSettings events = FileScore::GetEventSettings();
    events.maxFileSize = kLargestScored;
    FileScore::SetEventSettings(events);
  }
};

BenchScoring& Scoring() {
  static BenchScoring scoring;
  return scoring;
}

struct BenchFile {
  explicit BenchFile(size_t size) {
    char name[] = "/tmp/filescore-bench-XXXXXX";
    fd = mkstemp(name);
    path = name;
    const std::string bytes = BenchElf(size);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      fd = -1;
    }
  }
  ~BenchFile() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
};

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// 0 allow at once, 1 cached clean, 2 uncached 1 MiB, 3 uncached 75 MiB, 4 uncached small ELF
// (the size of /bin/true) run by this very process, whose process section is read from /proc;
// its executables' digests are kept as the service keeps them.
void BM_PermissionAnswer(benchmark::State& state) {
  Scoring();
  const int kind = static_cast<int>(state.range(0));
  BenchFile file(kind == 3 ? kLargestScored : kind == 4 ? 40960 : 1048576);
  if (file.fd < 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  const int pid = kind == 4 ? static_cast<int>(getpid()) : 4000043;
  std::vector<double> micros;
  bool allow = false;
  // Kept across the runs, and hashed by a decision before the timed ones.
  static FileObjectInMemoryCache executables(64);
  if (kind == 4) {
    AlertDetails::SetFileObjectCache(&executables);
    FileClassifier::OnSyncFileEvent(file.fd, file.path, pid, &allow);
  }
  for (auto _ : state) {
    if (kind >= 2) FileScoreCache::Global().Reset();
    const auto started = std::chrono::steady_clock::now();
    if (kind == 0) {
      allow = true;
    } else {
      FileClassifier::OnSyncFileEvent(file.fd, file.path, pid, &allow);
    }
    benchmark::DoNotOptimize(allow);
    micros.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - started).count());
  }
  AlertDetails::SetFileObjectCache(nullptr);
  if (!allow) state.SkipWithError("the clean file was denied");
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_PermissionAnswer)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMicrosecond);

// Close-after-write events of small clean ELF files through the classify pass, the CPU limit
// counted as applied so that the pass does not pace itself.
void BM_ClassifiedWritesPerSecond(benchmark::State& state) {
  Scoring();
  FileScore::GetState().cpuLimitApplied.store(+[] { return true; });
  BenchFile file(65536);
  if (file.fd < 0) {
    state.SkipWithError("no scratch file");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    WriteSuppressionCache::Global().Reset(&FileScoreCache::Global());
    state.ResumeTiming();
    FileClassifier::OnAsyncFileEvent(file.fd, file.path, 4000047, true);
    std::vector<std::shared_ptr<FileScoreEvent>> batch;
    FileScore::GetState().classifyQueue.TryPopMany(batch, 12);
    {
      FileScore::State& scoring = FileScore::GetState();
      WriteLocked locked(scoring.inFlightLock);
      for (const auto& event : batch) scoring.inFlightPaths.erase(event->GetPath());
    }
    FileScore::HandleQueuedEvents(batch);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ClassifiedWritesPerSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
