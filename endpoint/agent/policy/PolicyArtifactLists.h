#pragma once

#include <map>
#include <memory>
#include <string>

#include "ArtifactMap.h"
#include "PolicyResponse.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

namespace PolicyConfig {

using ArtifactDigests = std::map<std::string, std::string>;

// Name to lower-case SHA-256 text of each artifact's content.
StatusCode ComputeDigests(const ArtifactMap& artifacts, ArtifactDigests& digests);

// Reloads the exception, event filter and trust lists whose artifact changed since the last
// call, records what is now in force and the closing status of the global artifacts.
void ApplyArtifactLists(Value::Map& response, const std::string& userManifestVersion,
                        const ArtifactMap& userArtifacts, const std::string& globalManifestVersion,
                        const ArtifactMap& globalArtifacts, const std::string& installedSnapshot,
                        const std::string& targetSnapshot, const std::string& manifestType);

// InvalidState when the set lacks the artifact, InvalidInput when it is not JSON; each failure
// is recorded for the action.
StatusCode LoadArtifactDocument(Value::Map& response, PolicyAction action, const std::string& name,
                                const ArtifactMap& artifacts, std::shared_ptr<Value::Map>& document);
void ApplyExceptionListArtifact(Value::Map& response, PolicyAction action, const std::string& name,
                                const ArtifactMap& artifacts, bool global);
// A trust list that cannot be loaded is emptied, and the trust callbacks run at once.
void ApplyTrustListArtifact(Value::Map& response, PolicyAction action, const std::string& name,
                            const ArtifactMap& artifacts, bool global);
// The list is chosen by the name.
void ApplyEventFilterArtifact(Value::Map& response, PolicyAction action, const std::string& name,
                              const ArtifactMap& artifacts);

}  // namespace PolicyConfig
