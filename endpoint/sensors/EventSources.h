#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Condition.h"
#include "DescriptorCaches.h"
#include "EventLoop.h"
#include "MountInfo.h"
#include "MountMonitor.h"
#include "Mutex.h"
#include "NestedEvents.h"
#include "RwLock.h"
#include "Thread.h"
#include "Watcher.h"

class Fanotify;

class Event;

using EventSinkFunction = void (*)(const std::shared_ptr<Event>& event);

// The one object in which the kernel capture paths share state: the loop and its thread, the
// watchers of the current mode, the sink they hand events to, and the settings and caches of
// the scan of running processes.
class EventSources {
 public:
  static EventSources& Instance();

  EventSources();
  ~EventSources();

  // Makes the loop on first use; later restarts reuse it.
  void CreateLoop();
  StatusCode StartLoopThread();
  // Stops every watcher and the loop thread; the last non-zero Stop status, else 0.
  StatusCode StopWatchers();

  // The loop, null before the first watcher start.
  EventLoop* Loop() { return loop_.get(); }
  Thread& LoopThread() { return loopThread_; }

  // Guards watchers; taken after the events component's lock, before the loop mutex.
  PlainMutex watchersLock;
  std::vector<std::shared_ptr<Watcher>> watchers;

  // Written only while the loop thread is stopped.
  EventSinkFunction sink = nullptr;
  CaptureMode captureMode = CaptureMode::Invalid;
  bool disableFdKprobes = false;
  int32_t terminalCaptureSource = 0;
  // 1 while the kprobe watchers are open, 2 for the Plexon watcher, 0 after the loop stops.
  std::atomic<int32_t> activeCaptureBackend{0};

  // Terminal output capture: switch and limits, written by the "diz" configuration and read
  // without a lock by the capture paths.
  std::atomic<bool> ttyIoEnabled{false};
  std::atomic<uint64_t> ttyIoMaxKbPerEvent{512};
  std::atomic<uint64_t> ttyIoMaxKbPerProcess{512};
  std::atomic<uint64_t> ttyIoMaxIntervalSeconds{30};
  // Milliseconds since boot, suspend included, the clock of the chunks' times; tests set it.
  uint64_t (*ttyClockMs)() = nullptr;
  // Guards TtyIOBuffers and every buffer; held while a flush hands its event to the sink.
  Mutex ttyIoMutex;
  struct TtyIOBuffer {
    std::string text;
    uint32_t rows = 0;
    uint32_t columns = 0;
    uint64_t lastTimeMs = 0;
    uint64_t flushedBytes = 0;
    uint64_t skippedBytes = 0;
    bool dataLimitReached = false;
    std::vector<IoBytesSkippedEntryNested> skippedEntries;
  };
  std::unordered_map<uint32_t, TtyIOBuffer> TtyIOBuffers;
  // Device "major-minor" to the pid that wrote to it last; loop thread only.
  std::unordered_map<std::string, uint32_t> TtyDeviceOwners;

  // Executable paths whose processes the kernel probes treat as trusted.
  PlainMutex trustedPathsLock;
  std::vector<std::string> trustedPaths;
  PlainMutex trustJobLock;
  bool trustJobRegistered = false;

  // The agent's own pid namespace and the host's boot id, read at the "diz" start.
  uint64_t pidNamespaceInode = 0;
  std::string bootId;

  RwLock envVarNamesLock;
  std::vector<std::string> CaptureEnvVarNames;

  RwLock settingsLock;
  bool hashMd5 = false;
  bool hashSha1 = false;
  bool hashSha256 = false;

  DescriptorCaches descriptors;

  // Serialises the fanotify start, stop and the replacement of the capture object.
  Mutex mutex;
  std::shared_ptr<Fanotify> fanotify;
  Thread watchdogThread{"FanotifyWatchdog"};
  WaitEvent watchdogWake;
  // Sampling interval of the watchdog and its wait after giving up.
  uint32_t watchdogIntervalMs = 20000;
  uint32_t watchdogDisabledWaitMs = 60000;
  std::atomic<bool> fanotifyDisabled{false};
  // How the watchdog has the policy applied again once it gave up; null: a one-shot Cron job.
  std::function<void()> reapplyPolicy;
  bool onWriteScan = false;
  // The sync consumer may not open files while open events are marked.
  bool seccompRestricted = false;
  PlainMutex filesystemListsLock;
  FilesystemLists filesystemLists;
  PlainMutex markedMountsLock;
  std::vector<MountInfo> markedMounts;
  MountMonitor mountMonitor;

 private:
  static intptr_t LoopThreadMain(void* loop);

  std::unique_ptr<EventLoop> loop_;
  Thread loopThread_{"EventsLoopThread"};
};

// Hands an event to the sink of the event sources; dropped while none is set.
void SubmitToSink(const std::shared_ptr<Event>& event);
