#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SystemLib.h"

namespace {

// A 5,000-entry table in the format of /proc/mounts, with an escaped blank in every tenth path.
struct TableFile {
  std::string path;
  ~TableFile() { unlink(path.c_str()); }
};

const std::string& TablePath() {
  static TableFile table{[] {
    char name[] = "/tmp/mount-table-XXXXXX";
    int fd = mkstemp(name);
    std::string text;
    for (int i = 0; i < 5000; ++i) {
      char line[256];
      snprintf(line, sizeof(line),
               "overlay /var/lib/containers/storage/overlay/%05d%s/merged overlay "
               "rw,relatime,lowerdir=/l/%d,upperdir=/u/%d,workdir=/w/%d 0 0\n",
               i, i % 10 == 0 ? "\\040x" : "", i, i, i);
      text += line;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    close(fd);
    return std::string(name);
  }()};
  return table.path;
}

void BM_ReadMountTable(benchmark::State& state) {
  const std::string& path = TablePath();
  size_t entries = 0;
  for (auto _ : state) {
    std::vector<SystemLib::MountEntry> list;
    SystemLib::ReadMountFile(path, false, list);
    entries = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadMountTable)->Unit(benchmark::kMillisecond);

// With figures: the mount points do not exist, so this is the cost of 5,000 statvfs refusals
// on the worker thread.
void BM_ReadMountTableWithFigures(benchmark::State& state) {
  const std::string& path = TablePath();
  for (auto _ : state) {
    std::vector<SystemLib::MountEntry> list;
    SystemLib::ReadMountFile(path, true, list);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_ReadMountTableWithFigures)->Unit(benchmark::kMillisecond);

}  // namespace
