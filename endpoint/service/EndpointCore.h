#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Condition.h"
#include "StatusCode.h"
#include "UninstallStop.h"

// One component of the service: a name with a start and a stop routine.
using PluginNameRoutine = const char* (*)();
using PluginStartRoutine = int32_t (*)();
using PluginStopRoutine = void (*)();

struct Plugin {
  std::string name;
  PluginNameRoutine nameRoutine = nullptr;
  PluginStartRoutine start = nullptr;
  PluginStopRoutine stop = nullptr;
};

// Ordered by byte-wise comparison of the names; every walk over it goes in name order.
using PluginRegistry = std::map<std::string, Plugin>;

// The waits of the service host. Only tests shorten them, before the service starts.
struct ServiceTimings {
  uint32_t enforcerSeconds = 90;
  uint32_t enforcerPollMs = 1000;
  uint32_t flushWaitSeconds = 30;
  uint32_t mainWaitMs = 60000;
};

// The policy's setting that process events are sent, stored by the events section reader.
extern std::atomic<uint8_t> ProcessEventsSendEnabled;

// When the output last reported that everything up to its flush mark was sent.
class ShutdownFlushRecord {
 public:
  // The output's send loop calls this after a flush; the time is the steady clock's now.
  void Report();
  void ReportAt(uint64_t monotonicNs);
  uint64_t FlushTimeNs();

 private:
  friend struct EndpointCoreAccess;
  // Never destroyed: a detached flush wait may still hold it while the process exits.
  Condition& condition_ = *new Condition();
  uint64_t flushTimeNs_ = 0;
};
extern ShutdownFlushRecord ShutdownFlush;

namespace EndpointCore {

ServiceTimings& Timings();

// Status with which the watchdog ends a hung shutdown.
constexpr int kEnforcerExitStatus = -StatusCode::Timeout;

// 0 when the component started and was registered; UnexpectedFailure when its name is already
// registered (its start routine is then not called) or its start routine failed.
StatusCode LoadPlugin(PluginRegistry& registry, PluginNameRoutine name, PluginStartRoutine start,
                      PluginStopRoutine stop);

// Asks the service to stop; from any thread, any number of times. Not for signal context.
StatusCode RequestShutdown();
// Body of the detached thread that delays an uninstall stop until the output has flushed.
void FlushWait();

// The watchdog of a running service, started before anything that a stop may have to wait on:
// its deadline runs from the stop request, whatever the thread that stops is doing then, and
// onStop runs first, on its thread, to end what that thread may be waiting for.
StatusCode ArmHardShutdown(std::function<void()> onStop);

// Stops the registered components, policy first and logging last, under the watchdog (the armed
// one, or one of its own).
void Shutdown(PluginRegistry& registry);
// The watchdog: ends the process when its event is not stopped within the enforcer time.
void HardShutdownEnforcer(WaitEvent& event);

}  // namespace EndpointCore
