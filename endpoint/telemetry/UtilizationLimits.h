#pragma once

#include <cstdint>
#include <memory>

#include "ArtifactMap.h"
#include "StatusCode.h"

class PolicySection;
namespace Value {
class Map;
}

// Caps the agent's own CPU time at the policy's share of all online processors together. The
// kernel enforces the cap through the agent's control group; once applied it holds until the
// process ends, whatever the component's stop does.
namespace UtilizationLimits {

const char* GetName();
// Registers Apply for the section "utilizationLimits"; the registration's status.
int32_t Start();
void Stop();

// The configure step of every policy application: writes the section's limit again, so a new
// percentage replaces the old one. A missing section or a failed write is only logged; always 0.
StatusCode Apply(const std::shared_ptr<const PolicySection>& section, const ArtifactMap& artifacts,
                 Value::Map& response);

// The limit of the last application, 0 before the first.
uint32_t LastRequestedLimit();

// The call that writes the limit, for tests; null restores Cgroup::ApplyCpuLimit.
using ApplyCpuLimitCall = StatusCode (*)(uint32_t percent, bool perCpu);
void SetApplyCpuLimit(ApplyCpuLimitCall call);

}  // namespace UtilizationLimits
