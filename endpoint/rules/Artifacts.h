#pragma once

#include <functional>
#include <map>
#include <string>

#include "Buffer.h"
#include "StatusCode.h"

// Artifact contents by artifact name.
using ArtifactSet = std::map<std::string, Buffer>;

namespace Artifacts {
using Validator = std::function<StatusCode(const ArtifactSet&)>;
StatusCode RegisterGlobalArtifactValidator(Validator validator);
// The first non-zero status of the validators, in registration order.
StatusCode ValidateGlobalArtifacts(const ArtifactSet& candidate);
// The installed artifacts that policy applications see.
void SetCurrent(ArtifactSet artifacts);
ArtifactSet Current();
}  // namespace Artifacts
