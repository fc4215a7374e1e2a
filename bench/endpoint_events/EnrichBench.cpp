#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CachedShell.h"
#include "EnrichmentCommon.h"
#include "FieldAccess.h"
#include "../../endpoint/platform/HostPaths.h"
#include "PerfProcessEnrich.h"

namespace {

constexpr uint64_t kTicks = 134000000000000000ull;
constexpr uint32_t kActive = 1000;

std::shared_ptr<ProcessCacheEntry> Cached(uint32_t pid) { return CachedShell(pid, kTicks); }

// A fixture /proc with a stat file for each of the pids that fork, exec and exit.
std::string StatRoot(uint32_t first) {
  const std::string root = std::filesystem::temp_directory_path() / ("enrich-bench-" + std::to_string(getpid()));
  for (uint32_t pid = first; pid < first + kActive; ++pid) {
    std::filesystem::create_directories(root + "/proc/" + std::to_string(pid));
    std::ofstream(root + "/proc/" + std::to_string(pid) + "/stat")
        << pid << " (bash) S 1 " << pid << " " << pid
        << " 34816 0 0 0 0 0 0 0 0 0 20 0 1 0 12345 1000 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  }
  return root;
}

std::shared_ptr<ProcessEvent> Make(uint32_t opcode, uint32_t pid, uint64_t time, bool carriesStat) {
  auto event = MakeProcessEvent(true);
  event->SetOpcode(opcode);
  event->SetPid(static_cast<int32_t>(pid));
  event->SetTimestamp(time);
  if (carriesStat) {  // what the eBPF records deliver: no stat read needed
    event->SetInteractive(false);
    event->SetGroupLeaderPid(pid);
  }
  return event;
}

// ns per event of fork, exec and exit of one process (AttachCacheEntry and
// EnrichProcessEvent), with range(0) processes cached and, with range(1), the stat read.
void BM_ForkExecExit(benchmark::State& state) {
  const uint32_t cached = static_cast<uint32_t>(state.range(0));
  const bool statRead = state.range(1) != 0;
  ProcessCache cache;
  for (uint32_t pid = 1; pid <= cached; ++pid) cache.Insert(Cached(pid));
  const uint32_t first = cached + 1;
  const std::string root = StatRoot(first);
  HostPaths::SetRoot(root);
  uint32_t round = 0;
  uint64_t holds = FieldAccess::HoldsOnThisThread();
  for (auto _ : state) {
    const uint32_t pid = first + round % kActive;
    const uint32_t parent = 1 + (round * 2654435761u) % cached;
    const uint64_t time = kTicks + 10000000ull * ++round;
    auto fork = Make(ProcessOpcode::Fork, pid, time, !statRead);
    fork->SetParentPid(parent);
    auto exec = Make(ProcessOpcode::Exec, pid, time + 1, !statRead);
    exec->SetProcessPath(FileSystemPath("/usr/bin/true"));
    exec->SetArgs(TextList{"true"});
    auto exit = Make(ProcessOpcode::Termination, pid, time + 2, !statRead);
    for (const auto& event : {fork, exec, exit}) {
      std::shared_ptr<ProcessCacheEntry> entry;
      EnrichmentCommon::AttachCacheEntry(cache, event, entry);
      benchmark::DoNotOptimize(EnrichProcessEvent(cache, event, entry));
    }
  }
  holds = FieldAccess::HoldsOnThisThread() - holds;
  HostPaths::SetRoot("");
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
  state.counters["bulk_holds_per_event"] =
      static_cast<double>(holds) / static_cast<double>(state.iterations() * 3);
}
BENCHMARK(BM_ForkExecExit)->Args({10000, 0})->Args({100000, 0})->Args({10000, 1})->Args({100000, 1});

// The same three events built and dropped, without enrichment: the part of BM_ForkExecExit
// that is the benchmark's own.
void BM_BuildEventsOnly(benchmark::State& state) {
  uint32_t round = 0;
  for (auto _ : state) {
    const uint64_t time = kTicks + 10000000ull * ++round;
    auto fork = Make(ProcessOpcode::Fork, 5, time, true);
    fork->SetParentPid(1);
    auto exec = Make(ProcessOpcode::Exec, 5, time + 1, true);
    exec->SetProcessPath(FileSystemPath("/usr/bin/true"));
    exec->SetArgs(TextList{"true"});
    auto exit = Make(ProcessOpcode::Termination, 5, time + 2, true);
    benchmark::DoNotOptimize(exit);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 3);
}
BENCHMARK(BM_BuildEventsOnly);

// One process entity id: the digest of the agent id, pid and start second, as Base64.
void BM_MakeProcessEntityId(benchmark::State& state) {
  int32_t pid = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(EnrichmentCommon::MakeProcessEntityId(++pid, kTicks));
}
BENCHMARK(BM_MakeProcessEntityId);

ProcessEvent& FullEvent() {
  static ProcessEvent* event = [] {
    auto* e = new ProcessEvent(true);
    auto entry = Cached(7);
    ProcessEvent::MergeFields(e, entry.get());
    e->SetParentArgs(TextList{"sshd", "-D"});
    e->SetSessionLeaderArgs(TextList{"bash"});
    e->SetEnvironmentVariables(TextList{"LANG=C", "PATH=/bin"});
    for (uint32_t i = 0; i < 40; ++i) e->SetParentPid(i);
    return e;
  }();
  return *event;
}

// A whole-event copy: one read hold and one write hold (CopyFields) against the merge, which
// still takes the locks field by field.
void BM_CopyFields(benchmark::State& state) {
  ProcessEvent& source = FullEvent();
  ProcessEvent target(false);
  for (auto _ : state) ProcessEvent::CopyFields(&target, &source);
}
BENCHMARK(BM_CopyFields);

void BM_MergeFieldsByField(benchmark::State& state) {
  ProcessEvent& source = FullEvent();
  ProcessEvent target(false);
  for (auto _ : state) ProcessEvent::MergeFields(&target, &source);
}
BENCHMARK(BM_MergeFieldsByField);

}  // namespace
