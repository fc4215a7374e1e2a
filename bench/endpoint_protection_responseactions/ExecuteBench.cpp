#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Exec.h"
#include "ExecuteResponseAction.h"
#include "InstallPaths.h"
#include "ResponseActionsState.h"
#include "TransactionStore.h"

// An execute of `true`: the whole job (bash, capture, the two stream files, the zip, its hash
// and the stored state) against the bare run of the same command line.
namespace {

struct ExecuteBenchRoot {
  std::string root;
  ExecuteResponseAction::ExecuteTransaction transaction;
};

ExecuteBenchRoot& ExecuteBenchSetup() {
  static ExecuteBenchRoot* setup = [] {
    auto* s = new ExecuteBenchRoot;
    char folder[] = "/tmp/execute-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) abort();
    s->root = folder;
    static std::string remove = s->root;
    atexit([] { std::filesystem::remove_all(remove); });
    InstallLib::SetInstallRoot(s->root);
    std::string type;
    if (ResponseActions::MakeTypeDirectory("execute", type) != StatusCode::Success ||
        ResponseActions::MakeTransactionDirectory("execute", type, "bench", false,
                                                  s->transaction.directory) != StatusCode::Success)
      abort();
    s->transaction.actionId = "bench";
    s->transaction.startedAt = "2026-12-16T09:00:00Z";
    s->transaction.commandLine = "true";
    s->transaction.timeout = 60;
    return s;
  }();
  return *setup;
}

void BM_ExecuteTrueAsAnAction(benchmark::State& state) {
  ExecuteBenchRoot& setup = ExecuteBenchSetup();
  for (auto _ : state) {
    setup.transaction.state = 2;
    if (ExecuteResponseAction::RunCommand(setup.transaction) != StatusCode::Success) {
      state.SkipWithError("RunCommand failed");
      break;
    }
  }
}
BENCHMARK(BM_ExecuteTrueAsAnAction)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecuteTrueBareRun(benchmark::State& state) {
  ExecuteBenchSetup();
  ArgVector argv;
  if (argv.Append("/bin/bash") != StatusCode::Success || argv.Append("-c") != StatusCode::Success ||
      argv.Append("true") != StatusCode::Success)
    abort();
  ExecRequest request;
  request.argv = argv.Get();
  request.workingDirectory = "/tmp";
  request.timeoutSeconds = 60;
  request.uid = geteuid();
  request.gid = getegid();
  request.keepLast = true;
  for (auto _ : state) {
    ExecResult result;
    if (Exec::Execute(request, result, &ResponseActions::State().stopFlag) != StatusCode::Success) {
      state.SkipWithError("Execute failed");
      break;
    }
  }
}
BENCHMARK(BM_ExecuteTrueBareRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
