#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Buffer.h"
#include "File.h"
#include "Hash.h"

namespace {

// A file of random bytes in the temporary folder, removed at exit.
class BenchFile {
 public:
  explicit BenchFile(uint64_t size) {
    const char* tmp = getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/nvbench.XXXXXX";
    const int fd = mkstemp(path_.data());
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(1);
    for (auto& c : block) c = static_cast<char>(random());
    for (uint64_t written = 0; written < size; written += block.size())
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) abort();
    close(fd);
  }
  ~BenchFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void HashFile(benchmark::State& state, bool md5, bool sha1, bool sha256) {
  const uint64_t size = 256ull << 20;
  static BenchFile file(size);
  for (auto _ : state) {
    DigestSet digests;
    if (Hash::HashFile(file.Path(), digests, md5, sha1, sha256) != StatusCode::Success)
      state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(digests);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_HashFileThreeDigests(benchmark::State& state) { HashFile(state, true, true, true); }
void BM_HashFileSha256(benchmark::State& state) { HashFile(state, false, false, true); }
void BM_HashFileMd5(benchmark::State& state) { HashFile(state, true, false, false); }

void BM_ReadFileWhole(benchmark::State& state) {
  const uint64_t size = 64ull << 20;
  static BenchFile file(size);
  for (auto _ : state) {
    Buffer buffer;
    if (File::ReadFile(file.Path(), buffer, false, size) != StatusCode::Success)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

}  // namespace

BENCHMARK(BM_HashFileThreeDigests)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_HashFileSha256)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_HashFileMd5)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadFileWhole)->Unit(benchmark::kMillisecond)->MinTime(2);
