#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PolicySection.h"
#include "HubrikConfig.h"

// Section "cloudServices": the deployment's identity, the reputation service and its caches,
// what is stripped from lookups, and the sample collection of a cloud deployment.
class PolicyCloudServices : public PolicySectionOf<PolicyCloudServices> {
 public:
  PolicyCloudServices() : PolicySectionOf("cloudServices") {}
  using PolicySection::Read;
  // The server connection's failure, else the sample key's, else Success.
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  bool cloud = false;
  std::string licenseUuid;
  std::string clusterName;
  std::string clusterUuid;
  std::string reputationUrl;
  std::string reputationAuth;
  std::vector<std::string> strippedFields;
  std::vector<std::string> disabledAlertSources;
  // At most 10240 each.
  uint64_t productionCacheSize = 0;
  uint64_t diagnosticCacheSize = 0;
  // Canonical PEM.
  std::string sampleCollectionKey;
  bool sampleCollection = false;
  // Read only in a cloud deployment that collects samples; 0 otherwise.
  uint64_t productionSampleBytesPerHour = 0;
  uint64_t diagnosticSampleBytesPerHour = 0;
  uint64_t maxSampleSizeBytes = 0;
  bool telemetry = false;
  // False when the policy's cloud features leave out reputation lookups.
  bool reputationService = false;
  HubrikConfig server;
};
