#include "EndpointCore.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Cgroup.h"
#include "AlertDetails.h"
#include "HttpLib.h"
#include "Log.h"
#include "PlatformTime.h"
#include "SystemStatus.h"
#include "Thread.h"
#include "TraceStatus.h"

std::atomic<uint8_t> ProcessEventsSendEnabled{0};
ShutdownFlushRecord ShutdownFlush;

struct EndpointCoreAccess {
  static Condition& FlushCondition() { return ShutdownFlush.condition_; }
  static uint64_t& FlushTime() { return ShutdownFlush.flushTimeNs_; }
};

void ShutdownFlushRecord::Report() { ReportAt(PlatformTime::GetMonotonicNs()); }

void ShutdownFlushRecord::ReportAt(uint64_t monotonicNs) {
  condition_.Lock();
  flushTimeNs_ = monotonicNs;
  condition_.Broadcast();
  condition_.Unlock();
}

uint64_t ShutdownFlushRecord::FlushTimeNs() {
  condition_.Lock();
  const uint64_t value = flushTimeNs_;
  condition_.Unlock();
  return value;
}

namespace EndpointCore {

namespace {

constexpr uint64_t kNsPerMs = 1000000;

void* FlushWaitThread(void*) {
  FlushWait();
  return nullptr;
}

// The time of the stop request that the running flush wait serves: only a flush reported after
// it covers the events queued before the stop.
std::atomic<uint64_t> gFlushRequestNs{0};

intptr_t EnforcerBody(void* event) {
  HardShutdownEnforcer(*static_cast<WaitEvent*>(event));
  return 0;
}

struct ArmedWatchdog {
  std::mutex lock;
  std::unique_ptr<Thread> thread;
  WaitEvent stopRequested;
  WaitEvent done;
  std::function<void()> onStop;
};

// Never destroyed: the watchdog may still run while the process exits.
ArmedWatchdog& Watchdog() {
  static ArmedWatchdog* watchdog = new ArmedWatchdog();
  return *watchdog;
}

intptr_t ArmedWatchdogBody(void*) {
  ArmedWatchdog& watchdog = Watchdog();
  while (watchdog.stopRequested.Wait(UINT32_MAX) != WaitEvent::Stopped) {
  }
  NV_LOG(LogInfo, "Hard shutdown enforcer started");
  if (watchdog.onStop) watchdog.onStop();
  HardShutdownEnforcer(watchdog.done);
  return 0;
}

void SignalStop() {
  StopEvent.SignalStop();
  Watchdog().stopRequested.SignalStop();
}

}  // namespace

ServiceTimings& Timings() {
  static ServiceTimings timings;
  return timings;
}

StatusCode LoadPlugin(PluginRegistry& registry, PluginNameRoutine name, PluginStartRoutine start,
                      PluginStopRoutine stop) {
  const char* text = name != nullptr ? name() : nullptr;
  const std::string pluginName = text != nullptr ? text : "";
  NV_LOG(LogInfo, "Loading plugin: %s", pluginName.c_str());
  if (registry.count(pluginName) == 0 && start != nullptr && start() == StatusCode::Success) {
    registry[pluginName] = Plugin{pluginName, name, start, stop};
    return StatusCode::Success;
  }
  NV_LOG(LogError, "Failed to load %s", pluginName.c_str());
  NV_TRACE_RETURN(StatusCode::UnexpectedFailure);
  return StatusCode::UnexpectedFailure;
}

StatusCode RequestShutdown() {
  const bool uninstall = UninstallStopRequested.load() != 0;
  if (uninstall && ProcessEventsSendEnabled.load() != 0) {
    NV_LOG(LogDebug, "Delaying shutdown up to 30 seconds to flush events");
    gFlushRequestNs.store(PlatformTime::GetMonotonicNs());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &FlushWaitThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0) return StatusCode::Success;
    // Without the wait the stop still has to happen.
    SystemStatus::Set(rc);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
  } else if (uninstall) {
    NV_LOG(LogDebug, "Process events disabled, skipping flush wait during uninstall");
  }
  SignalStop();
  return StatusCode::Success;
}

void FlushWait() {
  Condition& condition = EndpointCoreAccess::FlushCondition();
  const uint64_t& flushTime = EndpointCoreAccess::FlushTime();
  const uint64_t requestNs = gFlushRequestNs.load();
  condition.Lock();
  const uint64_t deadline =
      PlatformTime::GetMonotonicNs() + Timings().flushWaitSeconds * 1000ull * kNsPerMs;
  while (flushTime <= requestNs) {
    const uint64_t now = PlatformTime::GetMonotonicNs();
    if (now >= deadline) break;
    const uint64_t leftMs = (deadline - now + kNsPerMs - 1) / kNsPerMs;
    condition.TimedWait(static_cast<uint32_t>(std::min<uint64_t>(leftMs, UINT32_MAX)));
  }
  SignalStop();
  condition.Unlock();
}

void HardShutdownEnforcer(WaitEvent& event) {
  const ServiceTimings& timings = Timings();
  constexpr uint64_t kNsPerSecond = 1000 * kNsPerMs;
  const uint64_t deadline = PlatformTime::GetMonotonicNs() + timings.enforcerSeconds * kNsPerSecond;
  while (PlatformTime::GetMonotonicNs() < deadline) {
    event.Wait(timings.enforcerPollMs);
    const uint64_t now = PlatformTime::GetMonotonicNs();
    const size_t secondsLeft = now < deadline ? (deadline - now) / kNsPerSecond : 0;
    NV_LOG(LogInfo, "Hard shutdown enforcer has %zu seconds left", secondsLeft);
    if (event.IsStopped()) {
      NV_LOG(LogInfo, "Hard shutdown enforcer not needed");
      return;
    }
  }
  NV_LOG(LogError, "Hard shutdown enforcer took action");
  NV_LOG(LogWarning, "Terminating self");
  // A hung stop is a failure: the exit status says so.
  _exit(kEnforcerExitStatus);
}

StatusCode ArmHardShutdown(std::function<void()> onStop) {
  ArmedWatchdog& watchdog = Watchdog();
  std::lock_guard hold(watchdog.lock);
  if (watchdog.thread) NV_RETURN_TRACED(StatusCode::InvalidState);
  watchdog.onStop = std::move(onStop);
  watchdog.stopRequested.Reset();
  watchdog.done.Reset();
  watchdog.thread = std::make_unique<Thread>("ShutdownEnforcerThread");
  const StatusCode status = watchdog.thread->Start(&ArmedWatchdogBody, nullptr);
  if (status != StatusCode::Success) {
    watchdog.thread.reset();
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

void Shutdown(PluginRegistry& registry) {
  ArmedWatchdog& watchdog = Watchdog();
  std::lock_guard armed(watchdog.lock);
  Thread enforcer("ShutdownEnforcerThread");
  WaitEvent event;
  NV_LOG(LogDebug, "Shutting down Zivededi core");
  // Process lookups still waiting for a cache entry give up instead of holding up the stops.
  ServiceShutdown::Set(true);

  std::vector<std::string> unload;
  unload.reserve(registry.size() + 2);
  for (const auto& entry : registry) unload.push_back(entry.first);

  if (watchdog.thread) {
    // A stop without a request (a failed start) starts the armed deadline here.
    watchdog.stopRequested.SignalStop();
  } else {
    enforcer.Start(&EnforcerBody, &event);
  }

  NV_LOG(LogInfo, "Canceling all HTTP sessions");
  HttpLib::CancelAllSessions();

  // What the producers hand over while they stop (held groups, connections, alerts) still
  // needs the output and the document log behind it, and every stop still needs logging.
  for (const char* last : {"policy", "comms", "documentLogging", "logging"})
    std::erase(unload, std::string(last));
  unload.insert(unload.begin(), "policy");
  unload.insert(unload.end(), {"comms", "documentLogging", "logging"});

  for (const std::string& name : unload) {
    NV_LOG(LogDebug, "Unloading plugin: %s", name.c_str());
    auto it = registry.find(name);
    if (it == registry.end()) continue;
    if (it->second.stop == nullptr) {
      NV_TRACE_SET(StatusCode::UnexpectedFailure);
      continue;
    }
    it->second.stop();
    registry.erase(it);
  }

  // The plugins have stopped; the agent leaves its CPU group before the rest of the exit.
  NV_LOG(LogDebug, "Removing the agent cgroup");
  Cgroup::Cleanup();

  if (watchdog.thread) {
    watchdog.done.SignalStop();
    watchdog.thread->Join();
    watchdog.thread.reset();
    return;
  }
  event.SignalStop();
  enforcer.Join();
}

}  // namespace EndpointCore
