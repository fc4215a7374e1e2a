#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

// The section of the policy response that says which policy and which artifacts run.
namespace Zivededi {

// On success out holds exactly `policy.applied` with the four identity texts and the
// artifacts; on failure out stays as it was.
void WritePolicyApplied(const std::string& id, const std::string& name,
                        const std::string& version, const std::string& endpointPolicyVersion,
                        Value::Map& out);
// Writes `Zivededi.policy.applied.artifacts` into the document, keeping what else the objects
// on the way hold. 0, or the last failing status.
StatusCode AddPolicyArtifacts(Value::Map& document);
// The same with the clock read by the caller (seconds since the epoch).
StatusCode AddPolicyArtifactsAt(Value::Map& document, int64_t nowSeconds);

}  // namespace Zivededi
