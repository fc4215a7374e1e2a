#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "Condition.h"
#include "Mutex.h"
#include "QuarantineRecord.h"
#include "SidecarKeyCache.h"
#include "StatusCode.h"
#include "Thread.h"
#include "Value.h"
#include "VolumeFinder.h"

struct QuarantineRequest {
  uint64_t queuedAt = 0;
  std::shared_ptr<Value::Map> alert;
  // The file as file scoring classified it; both 0 when it had none to give.
  uint64_t classifiedDevice = 0;
  uint64_t classifiedInode = 0;
};

// Moves the files of queued file-score alerts into the quarantine folder of their volume, one at
// a time on its own worker, and only then sends each alert with the outcome in file.Ext. One
// process-wide instance, made and destroyed by file scoring.
class QuarantineManager {
 public:
  // Builds, starts and publishes the instance: -3 when one is published already, -120 when the
  // worker cannot start. Create and Destroy take file scoring's manager lock themselves.
  static StatusCode Create();
  // Unpublishes and destroys the instance; queued alerts are dropped unsent.
  static void Destroy();
  // The published instance; callers hold FileScore::ManagerLock (read) while they use it.
  static QuarantineManager* Published();

  ~QuarantineManager();
  QuarantineManager(const QuarantineManager&) = delete;
  QuarantineManager& operator=(const QuarantineManager&) = delete;

  // 0: the manager sends the alert once it is done; otherwise the caller sends it unchanged.
  StatusCode QueueAlert(const std::shared_ptr<Value::Map>& alert, uint64_t classifiedDevice,
                        uint64_t classifiedInode);
  bool IsAvailable() const;
  // Requests queued and not yet taken by the worker.
  size_t PendingCount();

  // Held for a whole quarantine, enumeration (and the use of its records) or restore.
  Mutex& Lock() { return managerLock_; }
  VolumeFinder& Finder() { return *finder_; }
  // The sidecar key of the quarantines; used under Lock.
  SidecarKeyCache& SidecarKeys() { return sidecarKeys_; }

  // The alert of the record, with file.Ext.quarantine_result, _message and _path, to the output.
  static void SetAlertResult(const std::shared_ptr<QuarantineRecord>& record, StatusCode status);

 private:
  QuarantineManager();
  static intptr_t WorkerThread(void* argument);
  void Process(const std::shared_ptr<QuarantineRequest>& request);
  StatusCode Quarantine(QuarantineRecord& record);

  Condition queueLock_;
  std::deque<std::shared_ptr<QuarantineRequest>> pending_;
  std::atomic<bool> stop_{false};
  bool running_ = false;
  std::shared_ptr<VolumeFinder> finder_;
  Mutex managerLock_;
  SidecarKeyCache sidecarKeys_;
  Thread worker_{"QuarantineManagerWorkerThread"};
};
