#pragma once

#include <cstdint>
#include <memory>

#include "ArtifactMap.h"
#include "StatusCode.h"

class NoisyProcessTracker;
class PolicySection;
class ProcessCache;
class ProcessCacheEntry;
namespace Value {
class Map;
}

// Feeds the noisy-process tracker with every process that leaves the process cache, through
// the thread "ImpactMonitorThread", and configures it from the policy section "impactMonitor".
// The report itself is asked for by the metrics builder.
namespace ImpactMonitor {

const char* GetName();
// Resets the tracker, starts the thread and registers Configure.
int32_t Start();
// Closes the tracker's queue and joins the thread once it has drained the queue.
int32_t Stop();

// Missing section: InvalidConfiguration, the tracker's settings unchanged.
StatusCode Configure(const std::shared_ptr<const PolicySection>& section,
                     const ArtifactMap& artifacts, Value::Map& response);

// The process cache's removal hook: queues the entry, dropping it when the queue is full.
void OnProcessRemoved(std::shared_ptr<ProcessCacheEntry> entry, void* tracker);

// The name under which the removal hook is registered.
constexpr const char* kCallbackName = "ImpactMonitorCallback";

// The thread body: registers the hook, feeds the tracker until its queue is closed and
// drained, withdraws the hook.
StatusCode RunThread();

// For tests: the cache the thread registers with and the tracker it feeds; null restores the
// process-wide ones. Only while stopped.
void Bind(ProcessCache* cache, NoisyProcessTracker* tracker);
NoisyProcessTracker& Tracker();
ProcessCache& Cache();

}  // namespace ImpactMonitor
