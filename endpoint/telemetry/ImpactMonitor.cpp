#include "ImpactMonitor.h"

#include <atomic>

#include "Log.h"
#include "NoisyProcessTracker.h"
#include "PolicyConfig.h"
#include "PolicySmallSections.h"
#include "ProcessCache.h"
#include "Thread.h"

namespace ImpactMonitor {

namespace {

constexpr const char* kImpactMonitorName = "impactMonitor";

std::atomic<ProcessCache*> boundCache{nullptr};
std::atomic<NoisyProcessTracker*> boundTracker{nullptr};

Thread& MonitorThread() {
  static auto* thread = new Thread("ImpactMonitorThread");
  return *thread;
}

intptr_t ImpactMonitorThreadMain(void*) { return RunThread().value; }

}  // namespace

const char* GetName() { return kImpactMonitorName; }

NoisyProcessTracker& Tracker() {
  NoisyProcessTracker* tracker = boundTracker.load();
  return tracker != nullptr ? *tracker : NoisyProcessTracker::Global();
}

ProcessCache& Cache() {
  ProcessCache* cache = boundCache.load();
  return cache != nullptr ? *cache : ProcessCache::Global();
}

void Bind(ProcessCache* cache, NoisyProcessTracker* tracker) {
  boundCache.store(cache);
  boundTracker.store(tracker);
}

int32_t Start() {
  Tracker().Reset();
  Thread& thread = MonitorThread();
  StatusCode status = thread.Reset();
  if (status == StatusCode::Success) status = thread.Start(&ImpactMonitorThreadMain, nullptr);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to start impact monitor thread (%s)", StatusCode::GetName(status));
    NV_LOG(LogError, "ImpactMonitor StartUp Failed: %s", StatusCode::GetName(status));
    Stop();
    return status.value;
  }
  status = PolicyConfig::RegisterConfigurationCallback(kImpactMonitorName, &Configure);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "ImpactMonitor StartUp Failed: %s", StatusCode::GetName(status));
    Stop();
    return status.value;
  }
  return 0;
}

int32_t Stop() {
  Tracker().Close();
  Thread& thread = MonitorThread();
  if (!thread.IsRunning()) return 0;
  const StatusCode status = thread.Join();
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status.value;
}

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                     Value::Map&) {
  const auto* settings = dynamic_cast<const PolicyImpactMonitor*>(section.get());
  if (settings == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidConfiguration);
    return StatusCode::InvalidConfiguration;
  }
  NoisyProcessConfig config;
  config.reportWindowSeconds = settings->reportingWindowSeconds;
  config.maxNoisyProcessCount = settings->reportingMaxCount;
  config.minimumEventCount = settings->reportingMinimumEventCount;
  config.maxTrackedProcessAgeSeconds = settings->trackingWindowSeconds;
  config.maxTrackedProcessCount = settings->trackingMaxCount;
  Tracker().ReadConfig(config);
  return StatusCode::Success;
}

void OnProcessRemoved(std::shared_ptr<ProcessCacheEntry> entry, void* tracker) {
  static_cast<NoisyProcessTracker*>(tracker)->Enqueue(entry);
}

}  // namespace ImpactMonitor
