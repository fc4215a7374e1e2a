#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Condition.h"
#include "HubrikConfig.h"
#include "StatusCode.h"
#include "Thread.h"

// What every response action shares: the file API settings, the management agent's pid, the
// wake event, the stop flag and the worker threads.
namespace ResponseActions {

// Every wait of the component, in milliseconds; tests shorten them.
struct Timings {
  uint32_t roundWaitMs = 1000;     // between two rounds of a worker
  uint32_t retryWaitMs = 120000;   // before a type directory is tried again
  uint32_t agentIdWaitMs = 1000;   // one wait for the agent id of a response
  uint32_t agentIdWaits = 30;
  // The file API's wait after a busy answer or after every host failed once; the shorter one
  // in the service's test mode.
  uint32_t uploadWaitMs = 900000;
  uint32_t uploadTestModeWaitMs = 120000;
};

// The service installs a reader of its test mode, so this library never links it; without a
// reader the test mode is off.
using TestModeReader = bool (*)();
void SetTestModeReader(TestModeReader reader);
bool TestMode();

struct FileApiSettings {
  TlsConfig tls;
  std::vector<std::string> baseUrls;
  std::string apiKey;
  uint64_t maxDownloadBytes = 524288000;
  // The platform's users open the archives with it.
  std::string archivePassword = "quomper";
};

// The threads in the order Configure starts them.
enum WorkerIndex : size_t {
  GetFileUploadWorker,
  GetFileProcessWorker,
  ExecuteUploadWorker,
  ExecuteProcessWorker,
  PutFileProcessWorker,
  ScanWorker,
  kWorkerCount
};

struct Shared {
  std::atomic<bool> stopFlag{false};
  // Guards settings and agentPid.
  std::recursive_mutex settingsMutex;
  FileApiSettings settings;
  int32_t agentPid = -1;
  WaitEvent wakeEvent;
  Timings timings;
  // The largest file get-file sends; tests lower it.
  std::atomic<uint64_t> getFileMaxBytes{104857600};
  Thread workers[kWorkerCount] = {
      Thread("responseActionsGetFileUploadThread"), Thread("responseActionsGetFileProcessThread"),
      Thread("responseActionsExecuteUploadThread"), Thread("responseActionsExecuteProcessThread"),
      Thread("responseActionsPutFileProcessThread"), Thread("responseActionsScanThread")};
};

Shared& State();
// A fresh state for the next test: every worker joined, flags cleared, default timings.
void ResetStateForTest();

bool Stopping();
int32_t AgentPid();

constexpr const char* kWorkDirectoryName = "response_actions";
// "<state directory>response_actions".
std::string WorkDirectory();
// Creates it with its parents; IoError (logged) when it still does not exist.
StatusCode CreateWorkDirectory();
// CreateWorkDirectory when it is missing.
StatusCode EnsureWorkDirectory();

// The shape of every worker: until ensureDirectory succeeds, wait the retry time between tries;
// then run step (true: its transaction is done, go on) and wait a round between steps, until the
// stop flag is set or step answers false.
void RunWorkerLoop(const std::function<StatusCode()>& ensureDirectory,
                   const std::function<bool()>& step);
// RunWorkerLoop for a transaction type: a worker whose resume made the type directory starts at
// once, any other makes it first.
void RunTypeWorker(const char* type, bool resumed, const std::function<bool()>& step);

}  // namespace ResponseActions
