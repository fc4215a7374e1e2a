#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Condition.h"
#include "EndUserNotification.h"
#include "Event.h"
#include "MemoryScanQueue.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Thread.h"

class ProcessCache;
struct MemoryScanContext;
class YaraLib;
namespace Value {
class Map;
}

using MemoryProcessQueue = ProcessQueue<Event>;

// A process's last scan to the end and the signature names it gave per rule set.
struct AlertedProcess {
  uint64_t time = 0;
  std::string productionNames;
  std::string diagnosticNames;
};

// What the scanner reaches outside itself; tests replace any of them.
struct MemoryScanHooks {
  // Monotonic milliseconds.
  std::function<uint64_t()> now;
  // startTime in seconds since 1970; 0 sends without the check.
  std::function<StatusCode(int32_t pid, int32_t signal, uint64_t startTime)> signal;
  std::function<void(const std::shared_ptr<Value::Map>& alert)> send;
  std::function<StatusCode(const EndUserNotification::Request& request)> notify;
  // The reputation offer of an alert (kind 3).
  std::function<void(const std::shared_ptr<Value::Map>& alert, bool production)> offer;
  // Null: the process-wide cache.
  ProcessCache* processCache = nullptr;
  uint32_t pauseMs = 20;
  // Tests: run after each chunk's scan, before the pause.
  std::function<void()> afterChunk;
  int32_t ownPid = static_cast<int32_t>(getpid());

  static MemoryScanHooks Defaults();
};

// The scanning state of the process, built before main.
struct MemoryScanState {
  static constexpr uint64_t kFirstScanDelayMs = 5000;
  static constexpr uint64_t kSecondScanDelayMs = 120000;
  static constexpr uint32_t kThrottleMs = 90000;
  static constexpr uint64_t kAlertedLifetimeMs = 300000;
  // Tolerance between a start time of the event or process cache and the one procfs gives:
  // both come from the same boot clock, rounded differently.
  static constexpr uint64_t kStartTimeToleranceTicks = 20000000;

  MemoryProcessQueue scheduleQueue{true, kThrottleMs};
  MemoryProcessQueue scanQueue{false, 0};
  std::atomic<bool> stop{false};
  bool registered = false;
  bool cronJob = false;
  WaitEvent stopEvent;
  Thread thread{"MemoryScanThread"};
  YaraLib* yara = nullptr;
  RwLock alertedLock;
  std::map<int32_t, AlertedProcess> alerted;
  MemoryScanHooks hooks = MemoryScanHooks::Defaults();

  uint64_t Now() const { return hooks.now(); }
};

namespace MemoryScan {

MemoryScanState& State();

// The enriched-event callback: schedules scans. -2 without an event, -121 for an event that
// lacks a field it needs.
StatusCode OnEvent(const std::shared_ptr<Event>& event);
// "type:transport:port" with every port from 32768 up folded into "32768+".
std::string ConnectionKey(const std::string& type, const std::string& transport, uint32_t port);
// The Cron job: due scans to the scan queue, then the alerted-process prune.
void OnTick();
void Tick(void* unused);

// The scan thread, the Cron job and the event callback; a failure stops what was started.
StatusCode StartScanning();
// Safe when nothing was started and more than once; leaves the queues empty and usable.
void StopScanning();

intptr_t WorkerMain(void* unused);
// One scan queue entry from taking it to its alerts; false when the queue was stopped.
bool ProcessNext();

// Prevention and the end-user notification for a production alert; a refused or failed kill
// marks the alert "failure" with risk and severity 99.
void PreventAndNotify(MemoryScanContext& context, Value::Map& alert, uint64_t startSeconds);

bool WasRecentlyAlerted(int32_t pid, const std::string& names, bool production);
void GetAllNames(const Value::Map& alert, std::string& names);
void SetEndpoint(Value::Map* alert, const std::shared_ptr<Value::Map>& zivededi);

}  // namespace MemoryScan
