#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "CryptoLib.h"
#include "VaultLib.h"

// A vault read or write costs one key derivation plus the cipher and the file work; these
// put the three side by side for a 64 KiB value.
namespace {

// The scratch folders go when the program ends.
struct VaultBenchFolders {
  ~VaultBenchFolders() {
    for (const std::string& folder : made) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
  std::vector<std::string> made;
};

std::string VaultBenchMakeFolder(const char* base) {
  static VaultBenchFolders folders;
  std::string name = std::string(base) + "/vault-bench-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  folders.made.push_back(name);
  return name + "/vault";
}

const std::string& VaultBenchFolder() {
  static const std::string folder = VaultBenchMakeFolder("/tmp");
  return folder;
}

// On tmpfs the two fsyncs cost next to nothing, which leaves the derivation, the cipher and the
// copies.
const std::string& VaultBenchMemoryFolder() {
  static const std::string folder = VaultBenchMakeFolder("/dev/shm");
  return folder;
}

std::shared_ptr<VaultLib> VaultBenchOpen(const std::string& folder = VaultBenchFolder()) {
  std::shared_ptr<VaultLib> vault;
  if (VaultLib::OpenAt(folder, vault) != StatusCode::Success) std::abort();
  return vault;
}

const std::string kVaultBenchValue(64 * 1024, 'c');

void BM_Pbkdf2(benchmark::State& state) {
  uint8_t seed[VaultLib::kSeedSize] = {1};
  uint8_t salt[VaultLib::kSaltSize] = {2};
  uint8_t key[32];
  for (auto _ : state) {
    if (CryptoLib::Instance().DeriveKeyPbkdf2(seed, sizeof seed, salt, sizeof salt,
                                              CryptoLib::Sha256, VaultLib::kIterations, key,
                                              sizeof key) != StatusCode::Success)
      state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2)->Unit(benchmark::kMillisecond);

void BM_VaultWrite64KiB(benchmark::State& state) {
  std::shared_ptr<VaultLib> vault = VaultBenchOpen();
  std::string time;
  for (auto _ : state) {
    if (vault->WriteKey("config", kVaultBenchValue, time) != StatusCode::Success)
      state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_VaultWrite64KiB)->Unit(benchmark::kMillisecond);

void BM_VaultWrite64KiBOnTmpfs(benchmark::State& state) {
  std::shared_ptr<VaultLib> vault = VaultBenchOpen(VaultBenchMemoryFolder());
  std::string time;
  for (auto _ : state) {
    if (vault->WriteKey("config", kVaultBenchValue, time) != StatusCode::Success)
      state.SkipWithError("write failed");
  }
  // Only one vault is open per process: the next benchmark opens its own again.
  vault.reset();
}
BENCHMARK(BM_VaultWrite64KiBOnTmpfs)->Unit(benchmark::kMillisecond);

void BM_VaultRead64KiB(benchmark::State& state) {
  std::shared_ptr<VaultLib> vault = VaultBenchOpen();
  std::string time;
  if (vault->WriteKey("config", kVaultBenchValue, time) != StatusCode::Success) std::abort();
  VaultRecord record;
  for (auto _ : state) {
    if (vault->ReadKey("config", record) != StatusCode::Success || record.value.size() != 65536)
      state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_VaultRead64KiB)->Unit(benchmark::kMillisecond);

}  // namespace
