#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>

#include "CachedShell.h"
#include "EnrichmentCommon.h"
#include "PerfProcessEnrich.h"

namespace {

constexpr uint64_t kTicks = 134000000000000000ull;
constexpr uint32_t kShell = 100;
constexpr uint32_t kChildren = 2000;

std::shared_ptr<ProcessEvent> Child(uint32_t opcode, uint32_t pid, uint64_t time, bool leaders) {
  auto event = MakeProcessEvent(true);
  event->SetOpcode(opcode);
  event->SetPid(static_cast<int32_t>(pid));
  event->SetTimestamp(time);
  event->SetStartTime(time);
  event->SetInteractive(false);
  event->SetGroupLeaderPid(leaders ? kShell : pid);
  if (leaders) {
    event->SetSessionId(kShell);
    event->SetEntryLeaderPid(kShell);
  }
  return event;
}

// Heap bytes that one short-lived process (fork, exec, exit of a command of a login shell) leaves
// in the process cache for its retired lifetime: the figure behind the agent's resident size
// under process churn, where the retired table holds 30 s of the host's ended processes. With
// range(0) the shell is also the children's session, group and entry leader, as in a terminal.
// Needs the C library's allocator (mallinfo2); the time is not the measure.
void BM_RetiredProcessBytes(benchmark::State& state) {
  const bool leaders = state.range(0) != 0;
  double perProcess = 0;
  double retired = 0;
  uint64_t round = 0;
  for (auto _ : state) {
    ProcessCache cache;
    auto shell = CachedShell(kShell, kTicks);
    shell->SetWorkingDirectory(FileSystemPath("/home/user/project"));
    if (leaders) {
      shell->SetSessionId(kShell);
      shell->SetGroupLeaderPid(kShell);
      shell->SetEntryLeaderPid(kShell);
    }
    cache.Insert(shell);
    const size_t before = mallinfo2().uordblks;
    for (uint32_t i = 0; i < kChildren; ++i) {
      const uint32_t pid = kShell + 1 + i;
      const uint64_t time = kTicks + 10000000ull * ++round;
      auto fork = Child(ProcessOpcode::Fork, pid, time, leaders);
      fork->SetParentPid(kShell);
      auto exec = Child(ProcessOpcode::Exec, pid, time + 1, leaders);
      exec->SetProcessPath(FileSystemPath("/usr/bin/grep"));
      exec->SetArgs(TextList{"grep", "-rn", "--include=*.cpp", "ProcessCache", "endpoint/events"});
      auto exit = Child(ProcessOpcode::Termination, pid, time + 2, leaders);
      for (const auto& event : {fork, exec, exit}) {
        std::shared_ptr<ProcessCacheEntry> entry;
        EnrichmentCommon::AttachCacheEntry(cache, event, entry);
        benchmark::DoNotOptimize(EnrichProcessEvent(cache, event, entry));
      }
    }
    const size_t after = mallinfo2().uordblks;
    perProcess = (static_cast<double>(after) - static_cast<double>(before)) / kChildren;
    retired = static_cast<double>(cache.RetiredEntries().Size());
  }
  state.counters["bytes_per_retired_process"] = perProcess;
  state.counters["retired"] = retired;
}
BENCHMARK(BM_RetiredProcessBytes)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
