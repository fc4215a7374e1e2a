#include "ImpactMonitor.h"
#include "Log.h"
#include "NoisyProcessTracker.h"
#include "ProcessCache.h"

namespace ImpactMonitor {

StatusCode RunThread() {
  NoisyProcessTracker& tracker = Tracker();
  ProcessCache& cache = Cache();
  StatusCode status = cache.RegisterTerminationHook(kCallbackName, &OnProcessRemoved, &tracker);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  while (tracker.ProcessNext() != StatusCode::ShuttingDown) {
  }
  NV_LOG(LogDebug, "ImpactMonitorThread is stopping");
  status = cache.UnregisterTerminationHook(kCallbackName);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

}  // namespace ImpactMonitor
