// Terminal output capture: bytes appended per second and events sent per MB, for plain text and
// for text with one invalid byte in 16; and the matching step of one trust-job run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "EventSources.h"
#include "PlatformProcesses.h"
#include "ProcessTrust.h"
#include "TtyIO.h"

namespace {

uint64_t gEvents = 0;
void CountEvent(const std::shared_ptr<Event>&) { ++gEvents; }

void AppendChunks(benchmark::State& state, bool invalid) {
  EventSources& sources = EventSources::Instance();
  sources.sink = &CountEvent;
  sources.ttyIoEnabled = true;
  // A process that writes for long never reaches the per-process limit here.
  sources.ttyIoMaxKbPerProcess = UINT64_MAX >> 11;
  std::string chunk(4096, 'x');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
  if (invalid)
    for (size_t i = 15; i < chunk.size(); i += 16) chunk[i] = '\xff';
  gEvents = 0;
  uint64_t time = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        AppendTtyIO(4242, ++time, 136, 1, chunk.data(), chunk.size(), 0, 24, 80));
  }
  const double megabytes = static_cast<double>(state.iterations()) * chunk.size() / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  state.counters["events_per_MB"] = megabytes > 0 ? static_cast<double>(gEvents) / megabytes : 0;
  FlushTtyIOOnExit(4242, time);
  sources.TtyIOBuffers.clear();
}

void BM_AppendTtyIO_Plain(benchmark::State& state) { AppendChunks(state, false); }
void BM_AppendTtyIO_OneInvalidIn16(benchmark::State& state) { AppendChunks(state, true); }
BENCHMARK(BM_AppendTtyIO_Plain);
BENCHMARK(BM_AppendTtyIO_OneInvalidIn16);

// Children that wait until the pipe closes, so that the host has about 1,000 processes.
std::vector<pid_t> FillHost(size_t total, int& release) {
  int fds[2];
  std::vector<pid_t> children;
  if (pipe(fds) != 0) return children;
  size_t running = 0;
  for (DIR* proc = opendir("/proc"); proc != nullptr; proc = nullptr) {
    while (dirent* entry = readdir(proc)) running += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
    closedir(proc);
  }
  for (size_t i = running; i < total; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[1]);
      char byte;
      while (read(fds[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(fds[0]);
  release = fds[1];
  return children;
}

// The host's processes listed and matched against 500 trusted paths, two of which run.
void BM_TrustJobMatching(benchmark::State& state) {
  int release = -1;
  const std::vector<pid_t> children = FillHost(1000, release);
  std::vector<std::string> paths;
  for (int i = 0; i < 498; ++i) paths.push_back("/opt/vendor/app" + std::to_string(i) + "/bin/agent");
  paths.push_back("/usr/bin/bash");
  paths.push_back("/usr/sbin/sshd");
  size_t processes = 0, matched = 0;
  for (auto _ : state) {
    std::vector<PlatformProcesses::ProcessInfo> infos;
    PlatformProcesses::EnumerateProcesses(infos, PlatformProcesses::DetailNames);
    std::vector<std::pair<uint32_t, std::string>> list;
    for (const auto& info : infos) list.emplace_back(static_cast<uint32_t>(info.pid), info.executablePath);
    std::vector<uint32_t> pids;
    MatchTrustedPids(list, paths, pids);
    processes = list.size();
    matched = pids.size();
  }
  close(release);
  for (pid_t child : children) waitpid(child, nullptr, 0);
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_TrustJobMatching)->Unit(benchmark::kMillisecond);

}  // namespace
