#include "ResponseActionsState.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "InstallPaths.h"
#include "Log.h"
#include "TraceStatus.h"
#include "TransactionStore.h"

namespace ResponseActions {

Shared& State() {
  static Shared* shared = new Shared;
  return *shared;
}

void ResetStateForTest() {
  Shared& shared = State();
  shared.stopFlag.store(true);
  shared.wakeEvent.SignalStop();
  for (Thread& worker : shared.workers) {
    if (worker.IsRunning()) worker.Join();
    if (worker.GetState() != Thread::Created) worker.Reset();
  }
  shared.stopFlag.store(false);
  shared.wakeEvent.Reset();
  std::lock_guard locked(shared.settingsMutex);
  shared.settings = FileApiSettings{};
  shared.agentPid = -1;
  shared.timings = Timings{};
  shared.getFileMaxBytes.store(104857600);
}

namespace {
std::atomic<TestModeReader> g_responseTestModeReader{nullptr};
}  // namespace

void SetTestModeReader(TestModeReader reader) { g_responseTestModeReader.store(reader); }

bool TestMode() {
  const TestModeReader reader = g_responseTestModeReader.load();
  return reader != nullptr && reader();
}

bool Stopping() { return State().stopFlag.load(std::memory_order_acquire); }

int32_t AgentPid() {
  Shared& shared = State();
  std::lock_guard locked(shared.settingsMutex);
  return shared.agentPid;
}

std::string WorkDirectory() { return InstallLib::GetStateDirectory() + kWorkDirectoryName; }

StatusCode CreateWorkDirectory() {
  const std::string path = WorkDirectory();
  std::error_code error;
  std::filesystem::create_directories(path, error);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    NV_LOG(LogError, "Failed to create directory: %s", path.c_str());
    NV_RETURN_TRACED(StatusCode::IoError);
  }
  return StatusCode::Success;
}

StatusCode EnsureWorkDirectory() {
  struct stat info {};
  if (stat(WorkDirectory().c_str(), &info) != 0) return CreateWorkDirectory();
  return StatusCode::Success;
}

void RunWorkerLoop(const std::function<StatusCode()>& ensureDirectory,
                   const std::function<bool()>& step) {
  Shared& shared = State();
  while (ensureDirectory() != StatusCode::Success) {
    shared.wakeEvent.Wait(shared.timings.retryWaitMs);
    if (Stopping()) return;
  }
  while (!Stopping()) {
    if (!step()) return;
    shared.wakeEvent.Wait(shared.timings.roundWaitMs);
  }
}

void RunTypeWorker(const char* type, bool resumed, const std::function<bool()>& step) {
  RunWorkerLoop(
      [type, resumed]() -> StatusCode {
        if (resumed) return StatusCode::Success;
        std::string directory;
        return MakeTypeDirectory(type, directory);
      },
      step);
}

}  // namespace ResponseActions
