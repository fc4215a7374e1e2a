#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StatusCode.h"
#include "TlsConfig.h"

namespace Value {
class Map;
}
class ArtifactsPort;
class ParsedPolicy;

// The settings of one artifact source (1 global, 2 user) that the policy carries.
struct ArtifactSourceConfig {
  explicit ArtifactSourceConfig(int32_t sourceKind) : kind(sourceKind) {}
  int32_t kind;
  TlsConfig tls;
  std::vector<std::string> baseUrls;
  std::string apiKey;
  std::string relativeUrl;
  // Canonical PEM; empty means the built-in key.
  std::string publicKey;
  uint32_t interval = 3600;
  // "latest", or the snapshot date the policy pins.
  std::string manifestVersion = "latest";
  std::string channel = "default";
  bool baseUrlConfigured = false;
  // Some setting differs from the built-in configuration.
  bool customized = false;
};

namespace PolicyConfig {

// The maker's artifact server, used when the policy names no global base URL.
extern const char* const kDefaultGlobalArtifactServerUrl;
constexpr uint64_t kDefaultMaxArtifactDownloadSize = 524288000;

// Fills config (its kind chooses the branch) from the working policy; every step runs and the
// result is the last failure: the Hubrik read's, UnexpectedFailure for another kind,
// InvalidOrMalformedCACertificate, InvalidPublicKey.
StatusCode ReadArtifactManifestConfig(ArtifactSourceConfig& config, const Value::Map& policy,
                                      Value::Map& response);

// The limit of one artifact download, as the last read left it.
uint64_t MaxArtifactDownloadSize();

// The back-off of connections to the management service, shared with the connection code; a
// new access key clears it.
struct HubrikBackoff {
  uint32_t failures = 0;
  uint64_t delaySeconds = 0;
};
HubrikBackoff GetHubrikBackoff();
void SetHubrikBackoff(const HubrikBackoff& backoff);

// Stores in the artifact manager the user agent of its requests: version, digests of the user
// source's URLs and of those with the agent id, licence and platform. Empty when the policy
// names no Hubrik host; nothing is stored without a manager.
void SetArtifactUserAgent(const ParsedPolicy& parsed,
                          const std::shared_ptr<ArtifactsPort>& artifactManager);

}  // namespace PolicyConfig
