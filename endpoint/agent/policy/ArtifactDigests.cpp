#include "ArtifactContents.h"
#include "Hash.h"
#include "Log.h"
#include "Unique.h"

namespace Artifacts {

std::string ComputeArtifactsHash(const ArtifactContents& contents,
                                 const std::vector<std::string>& identifiers) {
  std::string result;
  const std::shared_ptr<Hash> hash = PlatformHash::CreateSha256();
  bool good = hash != nullptr;
  // The map's order, not the list's, keeps the hash independent of how callers list them.
  for (const auto& [identifier, content] : contents) {
    if (!good) break;
    bool listed = false;
    for (const std::string& wanted : identifiers) listed = listed || wanted == identifier;
    if (listed) good = hash->Update(content.GetData(), content.GetSize()) == StatusCode::Success;
  }
  if (good) good = hash->FinalHex(result) == StatusCode::Success;
  if (!good) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    NV_LOG(LogDebug, "Using random artifacts hash");
    result = Unique::NextId();
  }
  NV_LOG(LogDebug, "Computed full artifact hash %s", result.c_str());
  return result;
}

StatusCode ComputeArtifactDigests(const ArtifactContents& contents,
                                  std::map<std::string, std::string>& out) {
  out.clear();
  for (const auto& [identifier, content] : contents) {
    DigestSet digests;
    if (Hash::ComputeDigests(content.GetData(), content.GetSize(), digests, false, false, true) !=
        StatusCode::Success) {
      digests.sha256.clear();
    }
    out[identifier] = digests.sha256;
  }
  return StatusCode::Success;
}

const std::vector<std::string>& ProductionModelIdentifiers() {
  static const std::vector<std::string> identifiers = {
      "endpointelf-v1-model",          "endpointelf-v1-exceptionlist",
      "endpointelf-v1-blocklist",      "production-malware-signature-v1-linux",
      "global-exceptionlist-linux",    "global-trustlist-linux-v1",
      "global-configuration-v1",       "endpoint-exceptionlist-linux-v1",
      "endpoint-trustlist-linux-v1",   "endpoint-blocklist-linux-v1"};
  return identifiers;
}

const std::vector<std::string>& DiagnosticModelIdentifiers() {
  static const std::vector<std::string> identifiers = {
      "diagnostic-endpointelf-v1-model",
      "diagnostic-endpointelf-v1-exceptionlist",
      "diagnostic-endpointelf-v1-blocklist",
      "diagnostic-malware-signature-v1-linux",
      "global-exceptionlist-linux",
      "global-trustlist-linux-v1",
      "global-configuration-v1",
      "diagnostic-configuration-v1",
      "endpoint-exceptionlist-linux-v1",
      "endpoint-trustlist-linux-v1",
      "endpoint-blocklist-linux-v1"};
  return identifiers;
}

}  // namespace Artifacts
