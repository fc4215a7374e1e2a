#include "QuarantineManager.h"

#include "DelayedEnrichment.h"
#include "FileScoreShared.h"
#include "PlatformTime.h"
#include "QuarantineMetadata.h"
#include "TraceStatus.h"

namespace {

// The instance as built (owner) and as handed to file scoring once its worker runs.
std::atomic<QuarantineManager*> g_quarantineOwner{nullptr};
QuarantineManager* g_quarantinePublished = nullptr;

constexpr uint32_t kQuarantineStartWaitMs = 1000;
constexpr uint32_t kQuarantineIdleWaitMs = 2000;

}  // namespace

QuarantineManager::QuarantineManager() : finder_(std::make_shared<VolumeFinder>()) {}

QuarantineManager* QuarantineManager::Published() { return g_quarantinePublished; }

StatusCode QuarantineManager::Create() {
  WriteLocked locked(FileScore::ManagerLock());
  if (g_quarantinePublished != nullptr) NV_RETURN_TRACED(StatusCode::InvalidInput);
  delete g_quarantineOwner.exchange(nullptr);

  auto* manager = new QuarantineManager();
  g_quarantineOwner.store(manager);
  NV_LOG(LogDebug, "Starting the Quarantine Manager");
  if (manager->worker_.Start(&QuarantineManager::WorkerThread, manager) != StatusCode::Success) {
    g_quarantineOwner.store(nullptr);
    delete manager;
    NV_RETURN_TRACED(StatusCode::InitializeFailed);
  }
  manager->queueLock_.Lock();
  while (!manager->running_ && !manager->stop_.load()) manager->queueLock_.TimedWait(kQuarantineStartWaitMs);
  manager->queueLock_.Unlock();
  g_quarantinePublished = manager;
  return StatusCode::Success;
}

void QuarantineManager::Destroy() {
  WriteLocked locked(FileScore::ManagerLock());
  g_quarantinePublished = nullptr;
  delete g_quarantineOwner.exchange(nullptr);
}

QuarantineManager::~QuarantineManager() {
  stop_.store(true);
  queueLock_.Signal();
  worker_.Join();
  // What is still queued goes without being sent.
  pending_.clear();
}

bool QuarantineManager::IsAvailable() const {
  if (worker_.GetState() == Thread::Running && g_quarantineOwner.load() == this) return true;
  NV_TRACE_CLEANUP(StatusCode::InvalidState);
  return false;
}

StatusCode QuarantineManager::QueueAlert(const std::shared_ptr<Value::Map>& alert,
                                         uint64_t classifiedDevice, uint64_t classifiedInode) {
  if (!IsAvailable()) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (!alert) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  auto request = std::make_shared<QuarantineRequest>();
  request->queuedAt = PlatformTime::GetMonotonicMs();
  request->alert = alert;
  request->classifiedDevice = classifiedDevice;
  request->classifiedInode = classifiedInode;
  queueLock_.Lock();
  pending_.push_back(std::move(request));
  queueLock_.Unlock();
  queueLock_.Signal();
  return StatusCode::Success;
}

size_t QuarantineManager::PendingCount() {
  queueLock_.Lock();
  const size_t count = pending_.size();
  queueLock_.Unlock();
  return count;
}

intptr_t QuarantineManager::WorkerThread(void* argument) {
  auto* manager = static_cast<QuarantineManager*>(argument);
  if (manager == nullptr) return StatusCode::UnexpectedFailure;
  manager->queueLock_.Lock();
  manager->running_ = true;
  manager->queueLock_.Broadcast();
  manager->queueLock_.Unlock();

  while (!manager->stop_.load()) {
    std::deque<std::shared_ptr<QuarantineRequest>> batch;
    manager->queueLock_.Lock();
    if (manager->pending_.empty() && !manager->stop_.load())
      manager->queueLock_.TimedWait(kQuarantineIdleWaitMs);
    batch.swap(manager->pending_);
    manager->queueLock_.Unlock();
    for (const auto& request : batch) {
      // A stop drops the rest of the batch unsent.
      if (manager->stop_.load()) break;
      manager->Process(request);
    }
  }
  NV_LOG(LogDebug, "QuarantineManager Worker Thread Exited");
  return StatusCode::Success;
}

void QuarantineManager::Process(const std::shared_ptr<QuarantineRequest>& request) {
  if (!request->alert) {
    NV_LOG(LogDebug, "Failed to extract required metadata invalid alert");
    return;
  }
  DelayedEnrichment::Enrich(request->alert);
  auto record = std::make_shared<QuarantineRecord>();
  if (record->alert.CopyFrom(*request->alert) != StatusCode::Success) {
    NV_LOG(LogDebug,
           "Failed to extract required metadata from file score alert, sending message as is");
    SetAlertResult(record, StatusCode::InvalidState);
    return;
  }
  record->classifiedDevice = request->classifiedDevice;
  record->classifiedInode = request->classifiedInode;
  const StatusCode status = Quarantine(*record);
  const std::string path = QuarantineMetadata::GetAlertFilePath(*record);
  if (status == StatusCode::Success) {
    const double seconds =
        static_cast<double>(PlatformTime::GetMonotonicMs() - request->queuedAt) / 1000.0;
    NV_LOG(LogDebug, "Quarantine Successful for [%s], Quarantine took %f secs sending event",
           path.c_str(), seconds);
  } else {
    NV_LOG(LogDebug, "Quarantine failed for [%s], result code = %s", path.c_str(),
           StatusCode::GetName(status));
  }
  SetAlertResult(record, status);
}

void QuarantineManager::SetAlertResult(const std::shared_ptr<QuarantineRecord>& record,
                                       StatusCode status) {
  if (!record) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return;
  }
  auto alert = std::make_shared<Value::Map>();
  alert->CopyFrom(record->alert);
  Value::Map file;
  Value::Map ext;
  if (alert->GetOrAddMap("file", file) != StatusCode::Success ||
      file.GetOrAddMap("Ext", ext) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
  } else {
    ext.SetBool("quarantine_result", status == StatusCode::Success);
    ext.SetString("quarantine_message", StatusCode::GetName(status));
    ext.SetString("quarantine_path", record->quarantinePath);
  }
  Alerts::EnrichAndSend(alert);
}
