#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "PlatformProcesses.h"

namespace {

using namespace PlatformProcesses;

// Sleeping children that make the process table bigger while the object lives.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  size_t Count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

void Scan(benchmark::State& state, uint32_t request) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  size_t processes = 0;
  size_t descriptors = 0;
  for (auto _ : state) {
    std::vector<ProcessInfo> list;
    if (EnumerateProcesses(list, request) != StatusCode::Success) {
      state.SkipWithError("scan failed");
      break;
    }
    processes = list.size();
    descriptors = 0;
    for (const ProcessInfo& info : list) descriptors += info.openDescriptors.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["descriptors"] = static_cast<double>(descriptors);
  state.counters["processes/s"] = benchmark::Counter(
      static_cast<double>(processes) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

void BM_FullScan(benchmark::State& state) {
  Scan(state, DetailBasic | DetailNames | DetailOwner | DetailDescriptors);
}
void BM_BasicAndNamesScan(benchmark::State& state) { Scan(state, DetailBasic | DetailNames); }

BENCHMARK(BM_FullScan)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BasicAndNamesScan)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
