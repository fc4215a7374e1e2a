#include "UtilizationLimits.h"

#include <atomic>

#include "Cgroup.h"
#include "Log.h"
#include "Mutex.h"
#include "PolicyConfig.h"
#include "PolicySmallSections.h"
#include "TraceStatus.h"

namespace UtilizationLimits {

namespace {

constexpr const char* kName = "utilizationLimits";

// Two applications never write the control files at once.
PlainMutex applyLock;
std::atomic<uint32_t> lastRequestedLimit{0};
std::atomic<ApplyCpuLimitCall> applyCpuLimit{nullptr};

}  // namespace

const char* GetName() { return kName; }

int32_t Start() {
  const StatusCode status = PolicyConfig::RegisterConfigurationCallback(kName, &Apply);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status.value;
}

void Stop() {}

StatusCode Apply(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                 Value::Map&) {
  NV_LOG(LogInfo, "Configuring Utilization Limits");
  const auto* limits = dynamic_cast<const PolicyUtilizationLimits*>(section.get());
  if (limits == nullptr) {
    NV_LOG(LogDebug, "Utilization Limits configuration is invalid");
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::Success;
  }
  ScopedLock hold(applyLock);
  const uint32_t limit = limits->cpuPercent;
  lastRequestedLimit.store(limit);
  const ApplyCpuLimitCall call = applyCpuLimit.load();
  // false: the percentage is of all online processors together, not of one.
  const StatusCode status = call != nullptr ? call(limit, false) : Cgroup::ApplyCpuLimit(limit, false);
  if (status != StatusCode::Success) {
    NV_LOG(LogWarning, "Failed to apply aggregate CPU usage limit of: %u with error: %s", limit,
           StatusCode::GetName(status));
  } else {
    NV_LOG(LogInfo, "Successfully applied aggregate CPU usage limit of: %u", limit);
  }
  return StatusCode::Success;
}

uint32_t LastRequestedLimit() { return lastRequestedLimit.load(); }

void SetApplyCpuLimit(ApplyCpuLimitCall call) { applyCpuLimit.store(call); }

}  // namespace UtilizationLimits
