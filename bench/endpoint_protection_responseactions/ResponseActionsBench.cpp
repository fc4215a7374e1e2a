#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "BehaviorRule.h"
#include "DocumentOutput.h"
#include "KDSUtilities.h"
#include "PlatformProcesses.h"
#include "ProcessCache.h"
#include "ProcessOperationResponseAction.h"
#include "ResponseActionsCommon.h"
#include "RuleResponseActions.h"
#include "Value.h"

extern char** environ;

namespace {

// Counts what reaches the output and its JSON size.
class CountingOutput : public Comms::DocumentOutput {
 public:
  StatusCode Enqueue(Value::Map& document, std::string& id) override {
    bytes = document.ToJson().size();
    ++documents;
    id = std::to_string(documents.load());
    return StatusCode::Success;
  }
  std::atomic<uint64_t> documents{0};
  std::atomic<uint64_t> bytes{0};
};

std::shared_ptr<CountingOutput> InstallCountingOutput() {
  auto output = std::make_shared<CountingOutput>();
  Comms::SetDocumentOutput(output);
  DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
  AgentGlobals::Instance().AgentId.Set(std::string("bench-agent"));
  return output;
}

// count sleeping children of this program, killed and reaped when the set goes.
class SleepingChildren {
 public:
  explicit SleepingChildren(size_t count) {
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    for (size_t i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
  }
  ~SleepingChildren() {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
  std::vector<pid_t> pids;
};

void BM_RunningProcesses(benchmark::State& state) {
  auto output = InstallCountingOutput();
  SleepingChildren children(static_cast<size_t>(state.range(0)));
  ProcessCache cache;
  for (auto _ : state) {
    ProcessOperationResponseAction operation(cache);
    operation.Handle("running-processes", "", "bench", "", 1700000000, 0, false, false, true);
  }
  state.counters["processes_spawned"] = static_cast<double>(children.pids.size());
  state.counters["response_bytes"] = static_cast<double>(output->bytes.load());
  Comms::SetDocumentOutput(nullptr);
}
BENCHMARK(BM_RunningProcesses)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(10);

uint64_t StartSecondsOf(pid_t pid) {
  PlatformProcesses::ProcessInfo info;
  info.pid = pid;
  PlatformProcesses::QueryHandle handle;
  PlatformProcesses::GetProcessDetails(info, PlatformProcesses::DetailBasic, handle);
  return info.startTime;
}

// A tree kill of a root with count descendants, two levels deep, all entered into the cache.
void BM_TreeKillFirstWalk(benchmark::State& state) {
  auto output = InstallCountingOutput();
  ResponseActions::TreeTimings() = {0, 0, 1};
  uint64_t maxHoldUs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SleepingChildren children(static_cast<size_t>(state.range(0)));
    ProcessCache cache;
    const auto add = [&cache](pid_t pid, const std::string& entity, const std::string& parent) {
      auto entry = std::make_shared<ProcessCacheEntry>();
      entry->SetPid(pid);
      entry->SetUniquePid(entity);
      entry->SetUniqueParentPid(parent);
      entry->SetProcessName("sleep");
      entry->SetCreationTime(StartSecondsOf(pid) * 10000000ull + 116444736000000000ull);
      cache.Insert(entry);
    };
    add(children.pids[0], "e0", "");
    for (size_t i = 1; i < children.pids.size(); ++i)
      add(children.pids[i], "e" + std::to_string(i), i < 23 ? "e0" : "e" + std::to_string(1 + i % 22));
    auto action = std::make_shared<RulesEngine::RuleAction>();
    action->kind = RulesEngine::RuleAction::KillProcessTree;
    action->field = "process.entity_id";
    action->entry = std::make_shared<Value::Map>();
    Value::Map alert, event;
    event.SetAtPath("process.entity_id", true, "e0");
    alert.AppendMap("Events", event);
    auto killed = std::make_shared<ResponseActions::KilledProcessSet>();
    state.ResumeTiming();
    ResponseActions::KillProcessTree(cache, *action, alert, killed, true);
    state.PauseTiming();
    maxHoldUs = std::max(maxHoldUs, ResponseActions::LastTreeWalkLockMicroseconds());
    state.counters["killed"] = static_cast<double>(killed->uniquePids.size());
    state.ResumeTiming();
  }
  state.counters["write_lock_hold_ms_max"] = static_cast<double>(maxHoldUs) / 1000.0;
  Comms::SetDocumentOutput(nullptr);
}
BENCHMARK(BM_TreeKillFirstWalk)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildResponse(benchmark::State& state) {
  auto output = InstallCountingOutput();
  for (auto _ : state) {
    Value::Map content;
    content.SetString("code", ResponseActionsCommon::StatusText("bench", "kill-process", 0));
    content.SetU64("pid", 4242);
    content.SetString("command", "/usr/bin/sleep 600");
    ResponseActionsCommon::BuildResponse("kill-process", "a comment", "bench-action", 1700000000, content,
                                         std::string());
  }
  state.counters["response_bytes"] = static_cast<double>(output->bytes.load());
  Comms::SetDocumentOutput(nullptr);
}
BENCHMARK(BM_BuildResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
