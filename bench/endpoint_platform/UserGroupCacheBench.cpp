#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "HostPaths.h"
#include "UserGroupCache.h"

namespace {

constexpr int kUsers = 10000;

bool InPod() { return true; }

// A host root with 10,000 users in passwd and 500 groups of 40 members each.
struct HostFiles {
  std::string root;
  HostFiles() {
    char name[] = "/tmp/user-cache-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) abort();
    root = name;
    std::filesystem::create_directories(root + "/mnt/host/etc");
    std::ofstream passwd(root + "/mnt/host/etc/passwd");
    for (int uid = 1000; uid < 1000 + kUsers; ++uid) {
      passwd << "user" << uid << ":x:" << uid << ":" << uid << ":User " << uid << ",,,:/home/user"
             << uid << ":/bin/bash\n";
    }
    std::ofstream group(root + "/mnt/host/etc/group");
    for (int gid = 5000; gid < 5500; ++gid) {
      group << "group" << gid << ":x:" << gid << ":";
      for (int m = 0; m < 40; ++m)
        group << (m ? "," : "") << "user" << 1000 + (gid * 37 + m * 211) % kUsers;
      group << "\n";
    }
  }
  ~HostFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void BM_RefreshTenThousandUsers(benchmark::State& state) {
  static HostFiles files;
  UserGroupCache::ResetForTesting();
  UserGroupCache::SetPodCheck(InPod);
  HostPaths::SetRoot(files.root);
  for (auto _ : state) {
    UserGroupCache::Refresh();
    benchmark::DoNotOptimize(UserGroupCache::Current());
  }
  if (UserGroupCache::Current()->users.size() != kUsers) state.SkipWithError("users missing");
  state.SetItemsProcessed(state.iterations() * kUsers);
  HostPaths::SetRoot("");
}
BENCHMARK(BM_RefreshTenThousandUsers)->Unit(benchmark::kMillisecond);

void BM_GetUserName(benchmark::State& state) {
  static HostFiles files;
  UserGroupCache::ResetForTesting();
  UserGroupCache::SetPodCheck(InPod);
  HostPaths::SetRoot(files.root);
  UserGroupCache::Refresh();
  uint32_t uid = 1000;
  std::string name;
  for (auto _ : state) {
    benchmark::DoNotOptimize(UserGroupCache::GetUserName(uid, name));
    uid = uid == 1000 + kUsers - 1 ? 1000 : uid + 1;
  }
  HostPaths::SetRoot("");
}
BENCHMARK(BM_GetUserName);

}  // namespace
