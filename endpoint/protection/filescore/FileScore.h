#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Cgroup.h"
#include "ClassifyQueue.h"
#include "FileScoreEvent.h"
#include "MalwareModel.h"
#include "MaxQueue.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "YaraLib.h"

namespace Value {
class Map;
}

namespace FileScore {

inline constexpr int32_t kSignatureScanTimeoutMs = 1000;

// What one model is asked to do; compared as a whole to decide on a reload.
struct ModelSettings {
  bool detection = false;
  bool prevention = false;
  bool quarantine = false;
  bool userBlocklist = false;
  bool capture = false;
  bool operator==(const ModelSettings&) const = default;
};

// The component's process-wide state. The lock guards models, settings and the signature key;
// a classification holds it for reading throughout. The switches beside it mirror the settings
// for the readers that take no lock (the permission path, the decision's planning).
struct State {
  RwLock lock;
  std::atomic<bool> stopping{true};
  std::shared_ptr<MalwareModel> productionModel;
  std::shared_ptr<MalwareModel> diagnosticModel;
  ModelSettings production;
  ModelSettings diagnostic;
  YaraRuleSetKey signatureKey;
  bool onWriteScan = false;

  std::atomic<bool> productionDetection{false};
  std::atomic<bool> productionPrevention{false};
  std::atomic<bool> diagnosticDetection{false};
  // Whether the agent runs in its own CPU-limited group; until then the classify thread
  // paces itself.
  std::atomic<bool (*)()> cpuLimitApplied{&Cgroup::IsCpuLimitApplied};

  // Taken before the classify queue's own mutex.
  RwLock inFlightLock;
  std::set<std::string> inFlightPaths;
  ClassifyQueue classifyQueue{kClassifyQueueMaximum};
  Mantice::MaxQueue<std::shared_ptr<Value::Map>> diagnosticAlerts{kDiagnosticQueueMaximum};

  static constexpr uint64_t kClassifyQueueMaximum = 500;
  static constexpr uint64_t kDiagnosticQueueMaximum = 100;
};
State& GetState();

// Stores both models' settings and mirrors them into the lock-free switches and the event
// settings; the caller holds the state lock for writing.
void StoreSettings(State& state, const ModelSettings& production, const ModelSettings& diagnostic);

// The whole decision for one file: exceptions, trust, classification, alerts, quarantine.
StatusCode ProcessFile(const std::shared_ptr<FileScoreEvent>& event,
                       std::shared_ptr<Value::Map> document);
// Puts an event on the classify queue; -110 for an empty or already queued path or a refusal.
StatusCode QueueEvent(const std::shared_ptr<FileScoreEvent>& event);

// Whether the alert document is excepted: the user list always, the global list unless the
// production model's user blocklist matches it while that setting is on.
bool IsExcepted(const Value::Map& document);

// One classify-thread pass over the events given, as the thread does after taking them.
void HandleQueuedEvents(std::vector<std::shared_ptr<FileScoreEvent>>& events);
// Body of "FileScoreThread"; context is the State.
intptr_t EventsThreadMain(void* context);
// Scores one file on demand; every failure is only traced.
void ScanFile(const std::string& path);

}  // namespace FileScore

namespace PlatformFileScore {
// -4 with both malware actions failed in the response once fanotify gave up on a deadlock.
StatusCode CheckDeadlockGuard(Value::Map& response);
}  // namespace PlatformFileScore

namespace FileClassifier {
StatusCode OnAsyncFileEvent(int fd, const std::string& path, int pid, bool closeWrite);
StatusCode OnSyncFileEvent(int fd, const std::string& path, int pid, bool* allow);
// OnSyncFileEvent with its FILE-row writes left for OnPermissionAnswered, which the caller runs
// once the kernel has the answer.
StatusCode OnPermissionEvent(int fd, const std::string& path, int pid, bool* allow);
void OnPermissionAnswered();
// True when the verdict cache allows this version of the file as OnSyncFileEvent would at once,
// without a classification: no wait, no open, no database.
bool IsKnownAllowed(int fd, const std::string& path);
}  // namespace FileClassifier
