#pragma once

#include <atomic>
#include <shared_mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Condition.h"
#include "MaxQueue.h"
#include "Mutex.h"
#include "StatusCode.h"
#include "Thread.h"

class EventSources;
struct MountInfo;

// One event read from the fanotify descriptor; the last release closes its descriptor.
struct FanotifyEvent {
  FanotifyEvent(int32_t eventPid, int32_t eventFd, uint64_t eventMask)
      : pid(eventPid), fd(eventFd), mask(eventMask) {}
  ~FanotifyEvent();
  FanotifyEvent(const FanotifyEvent&) = delete;
  FanotifyEvent& operator=(const FanotifyEvent&) = delete;

  int32_t pid;
  int32_t fd;
  uint64_t mask;
  // Read by the reader when it asked the known callback; empty otherwise.
  std::string path;
};

using FanotifySyncCallback =
    std::function<StatusCode(int fd, const std::string& path, int pid, bool* allow)>;
using FanotifyAsyncCallback =
    std::function<void(int fd, const std::string& path, int pid, bool closeWrite)>;
// On the sync consumer after each answer the sync callback decided: work the opener need not
// wait for.
using FanotifyAnsweredCallback = std::function<void()>;
// On the reader, before a permission event of a scored file queues: true when the file is
// known to be allowed (a verdict cache), and the reader answers at once. It must neither block
// nor open files.
using FanotifyKnownCallback = std::function<bool(int fd, const std::string& path)>;

// Permission and notification events of the marked file systems, handed to file scoring. Every
// permission event is answered: by the reader for files that cannot be scored or are known, by the sync
// consumer after its callback, by the watchdog when the callback stalls, or by the kernel once
// the descriptor is closed.
class Fanotify {
 public:
  static constexpr uint64_t QueueMaximum = 10000;

  Fanotify(FanotifySyncCallback syncCallback, FanotifyAsyncCallback asyncCallback,
           FanotifyAnsweredCallback answeredCallback = nullptr,
           FanotifyKnownCallback knownCallback = nullptr);
  ~Fanotify();
  Fanotify(const Fanotify&) = delete;
  Fanotify& operator=(const Fanotify&) = delete;

  StatusCode Start(EventSources& sources);
  StatusCode Stop(EventSources& sources);
  // Closes the descriptor and drops queued work; the consumers stay.
  void Close();
  // Back to the constructed state, consumers included.
  void Reset();

  // Marks the file system holding path, falling back to open events and then to a mount mark;
  // the combination that worked first is kept for later marks until the next close.
  StatusCode MarkMount(const std::string& path, bool onWriteScan);
  // Tests shrink the sync queue to see a full one.
  void SetSyncQueueMaximum(uint64_t maximum) { syncQueue_.SetMaxSize(maximum); }
  // Lets tests force the file-system mark to fail.
  void SetFilesystemMarkRefused(bool refused) { filesystemMarkRefused_ = refused; }
  // Lets tests make the next count reads of pending events fail with error.
  void InjectReadFailures(int count, int error) {
    injectedReadError_ = error;
    injectedReadFailures_ = count;
  }

  // A mount was added (1) or removed (2): marks an added one unless its type is ignored.
  enum MountChange { MountAdded = 1, MountRemoved = 2 };
  void OnMountChange(EventSources& sources, const MountInfo& entry, int change);

  static std::string GetPathFromFd(int fd);

  bool IsRunning() const { return running_.load(); }
  int Descriptor() const { return fd_.load(); }
  uint64_t MarkFlags() const { return markFlags_; }
  uint64_t MarkMask() const { return markMask_; }
  // Permission events answered by the watchdog's flush.
  uint64_t FlushedCount() const { return flushed_.load(); }
  // Events that entered a queue, and those that left it (taken, flushed, or dropped by a reset).
  struct QueueCounters {
    std::atomic<uint64_t> arrived{0};
    std::atomic<uint64_t> progressed{0};
  };
  const QueueCounters& SyncCounters() const { return syncCounters_; }
  const QueueCounters& AsyncCounters() const { return asyncCounters_; }

  // Body of the event sources' watchdog thread: samples the sync consumer every interval.
  void WatchdogMain(EventSources& sources);

 private:
  using EventPtr = std::shared_ptr<FanotifyEvent>;

  static intptr_t ReaderEntry(void* self);
  static intptr_t SyncEntry(void* self);
  static intptr_t AsyncEntry(void* self);
  static intptr_t WatchdogEntry(void* self);
  void ReaderMain();
  void SyncConsumerMain();
  void AsyncConsumerMain();
  void HandleRecord(int32_t pid, int32_t fd, uint64_t mask);
  // Events on the agent's own database files are never reported: closing their descriptors
  // would take the database connection's locks away.
  static void IgnoreDatabaseFilesOn(int fd);
  int TakeDescriptor();
  bool Answer(int fd, bool allow);
  bool WaitForEvent(Mantice::MaxQueue<EventPtr>& queue, QueueCounters& counters, EventPtr& out);
  static bool Enqueue(Mantice::MaxQueue<EventPtr>& queue, QueueCounters& counters,
                      const EventPtr& event);
  void FlushSyncQueue();
  void ClearSyncState();
  StatusCode StartConsumers(bool seccompRestricted);
  StatusCode WatchMounts(EventSources& sources);
  static void MountCallback(void* context, const MountInfo& entry, int namespaceFd, int kind);

  FanotifySyncCallback syncCallback_;
  FanotifyAsyncCallback asyncCallback_;
  FanotifyAnsweredCallback answeredCallback_;
  FanotifyKnownCallback knownCallback_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> consumersStarted_{false};
  // The reader ended on a failure and closed the descriptor; running_ still says started.
  std::atomic<bool> readerFailed_{false};
  std::atomic<int> injectedReadFailures_{0};
  std::atomic<int> injectedReadError_{0};
  Thread readerThread_{"FanotifyConsumer", 5};
  Thread syncConsumerThread_{"FanotifySyncConsumer", 5};
  Thread asyncConsumerThread_{"FanotifyAsyncConsumer"};

  std::atomic<uint64_t> watchdogSeenCount_{0};
  PlainMutex syncStateLock_;
  int32_t currentSyncFd_ = -1;
  std::string currentSyncPath_;
  uint64_t syncEventCount_ = 0;
  bool syncBusy_ = false;

  Mantice::MaxQueue<EventPtr> syncQueue_{QueueMaximum};
  Mantice::MaxQueue<EventPtr> asyncQueue_{QueueMaximum};
  int32_t ownPid_ = -1;
  std::atomic<int32_t> fd_{-1};
  // Read by the sync consumer when it decides on its restriction.
  // Shared by every use of the descriptor, alone to close it.
  std::shared_mutex fdUseLock_;
  std::atomic<bool> markCached_{false};
  std::atomic<uint64_t> markFlags_{0};
  std::atomic<uint64_t> markMask_{0};
  std::atomic<bool> seccompRestricted_{false};
  bool filesystemMarkRefused_ = false;
  std::atomic<uint64_t> flushed_{0};
  QueueCounters syncCounters_;
  QueueCounters asyncCounters_;
  EventSources* watchdogSources_ = nullptr;
  EventSources* sources_ = nullptr;
  std::atomic<int> watchedTable_{-1};
};
