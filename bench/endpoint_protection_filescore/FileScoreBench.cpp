// The clean-verdict lookup with its version check, the write-suppression check of the
// close-after-write intake, and the classify thread's document for a 1 MiB ELF file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "File.h"
#include "FileScoreCache.h"
#include "FileScoreEvent.h"
#include "FileScoreShared.h"
#include "Value.h"
#include "WriteSuppressionCache.h"

namespace {

constexpr int kBenchPaths = 10000;

std::vector<std::string> BenchPaths() {
  std::vector<std::string> paths;
  paths.reserve(kBenchPaths);
  for (int index = 0; index < kBenchPaths; ++index) {
    paths.push_back("/usr/lib/x86_64-linux-gnu/library-" + std::to_string(index) + ".so");
  }
  return paths;
}

ScoredFileVersion BenchVersion(int index) {
  ScoredFileVersion version;
  version.device = 2049;
  version.inode = 100000 + static_cast<uint64_t>(index);
  version.size = 4096;
  version.modified = {1700000000, 1};
  version.changed = {1700000000, 2};
  return version;
}

void BM_IsCleanHit(benchmark::State& state) {
  FileScoreCache cache;
  const std::vector<std::string> paths = BenchPaths();
  for (int index = 0; index < kBenchPaths; ++index) {
    cache.Update(paths[index], BenchVersion(index), true, true);
  }
  int index = 0;
  FileScoreMarks marks;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.IsClean(paths[index], BenchVersion(index), marks));
    index = (index + 1) % kBenchPaths;
  }
}
BENCHMARK(BM_IsCleanHit);

void BM_CheckAndTouch(benchmark::State& state) {
  WriteSuppressionCache cache;
  const std::vector<std::string> paths = BenchPaths();
  const int used = static_cast<int>(state.range(0));
  int index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.CheckAndTouch(paths[index]));
    index = (index + 1) % used;
  }
}
// A few hot paths, and more distinct paths than the cache holds.
BENCHMARK(BM_CheckAndTouch)->Arg(16)->Arg(kBenchPaths);

std::shared_ptr<const Buffer> BenchElf() {
  std::string bytes(1u << 20, '\0');
  const unsigned char header[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  memcpy(&bytes[0], header, sizeof(header));
  for (size_t at = 64; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 131 % 251);
  return std::make_shared<Buffer>(bytes);
}

// A fresh event each time, as each file is one event: its digests are computed anew. The pid
// is not running, so the process section costs its lookup only. The file exists (its file
// object describes it); its content comes in the holder, as from the permission event.
void BM_SetEventFieldsAndBuildAlert(benchmark::State& state) {
  FileScore::EventSettings settings;
  settings.maxFileSize = 2u << 20;
  FileScore::SetEventSettings(settings);
  const std::shared_ptr<const Buffer> content = BenchElf();
  char folder[] = "/tmp/nv-filescore-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string path = std::string(folder) + "/tool";
  if (File::WriteFile(path, *content) != StatusCode::Success) {
    state.SkipWithError("cannot write the file");
    return;
  }
  std::shared_ptr<Value::Map> last;
  for (auto _ : state) {
    auto event = FileScoreExeEvent::Make(path, 4000001, "modification",
                                         std::make_shared<FileObject>(path),
                                         EventPerformanceMonitor::Create(0, ""));
    event->OpenFile(content);
    std::shared_ptr<Value::Map> document;
    event->SetEventFields(document, 5, false, DocumentWithoutClassification);
    event->BuildAlert(document, DocumentWithoutClassification, 2);
    benchmark::DoNotOptimize(document);
    last = document;
  }
  std::string sha256;
  if (!last || last->GetAtPath("file.hash.sha256", sha256) != StatusCode::Success) {
    state.SkipWithError("the document carries no digest");
  }
  File::Remove(path);
  rmdir(folder);
}
BENCHMARK(BM_SetEventFieldsAndBuildAlert)->Unit(benchmark::kMicrosecond);

}  // namespace
