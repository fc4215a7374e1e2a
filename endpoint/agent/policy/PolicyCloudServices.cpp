#include "PolicyCloudServices.h"

#include <algorithm>

#include "CanonicalizePem.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyLogging.h"
#include "PolicyWords.h"
#include "Value.h"

namespace {

constexpr uint64_t kMaxCacheSize = 10240;
constexpr uint64_t kMaxSampleBytesPerHour = 524288000;
constexpr uint64_t kMaxSampleSize = 104857600;
// Positions in the parsed policy's cloud-feature set.
constexpr size_t kReputationLookup = 2;
constexpr size_t kSampleCollection = 3;

// Texts only; anything else in the list is left out.
void ReadTexts(const Value::Map& object, const char* key, std::vector<std::string>& out) {
  Value::Vector* list = nullptr;
  if (object.GetVector(key, list) != StatusCode::Success || list == nullptr) return;
  for (const Value::Ptr& element : list->Elements()) {
    std::string text;
    if (element && element->GetType() == Value::Type::String &&
        element->GetString(text) == StatusCode::Success)
      out.push_back(std::move(text));
  }
}

void ReadCapped(const Value::Map& object, const char* key, uint64_t initial, uint64_t cap,
                uint64_t& out) {
  out = initial;
  object.GetAtPath(key, out);
  out = std::min(out, cap);
}

void ReadGlobalCapped(const Value::Map& policy, Value::Map& response, const std::string& key,
                      uint64_t cap, uint64_t& out) {
  out = cap;
  PolicyLogging::ReadGlobalU64(policy, response, key, out);
  out = std::min(out, cap);
}

// A policy read on its own names no cloud features and so restricts none.
bool FeatureAllowed(const ParsedPolicy* parsed, size_t feature) {
  return parsed == nullptr || parsed->cloudFeatures[feature];
}

std::string JoinedTexts(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : ",") + text;
  return joined;
}

using PolicyWords::YesNo;

}  // namespace

StatusCode PolicyCloudServices::Read(const Value::Map& policy, Value::Map& response,
                                     const ParsedPolicy* parsed, const ArtifactMap&) {
  cloud = sampleCollection = telemetry = reputationService = false;
  licenseUuid.clear();
  clusterName.clear();
  clusterUuid.clear();
  reputationUrl.clear();
  reputationAuth.clear();
  strippedFields.clear();
  disabledAlertSources.clear();
  sampleCollectionKey.clear();
  productionCacheSize = diagnosticCacheSize = 0;
  productionSampleBytesPerHour = diagnosticSampleBytesPerHour = maxSampleSizeBytes = 0;
  server = HubrikConfig();

  PolicyLogging::ReadBool(policy, response, "inputs[0].policy.meta.cloud", cloud, true);
  PolicyLogging::ReadString(policy, response, "inputs[0].policy.meta.license_uuid", licenseUuid,
                            true);
  PolicyLogging::ReadString(policy, response, "inputs[0].policy.meta.cluster_uuid", clusterUuid,
                            true);
  PolicyLogging::ReadString(policy, response, "inputs[0].policy.meta.cluster_name", clusterName,
                            true);
  PolicyLogging::ReadBool(policy, response, "inputs[0].policy.global_telemetry_enabled",
                          telemetry, true);
  PolicyLogging::ReadLinuxString(policy, response, "advanced.alerts.reputation_url",
                                 reputationUrl, true);
  PolicyLogging::ReadLinuxString(policy, response, "advanced.alerts.reputation_auth",
                                 reputationAuth, true);
  reputationService = FeatureAllowed(parsed, kReputationLookup);

  productionCacheSize = 1204;
  diagnosticCacheSize = 1024;
  Value::Map reputation;
  if (PolicyLogging::ReadGlobalObject(policy, response, "reputation", reputation) ==
      StatusCode::Success) {
    ReadTexts(reputation, "stripped_fields", strippedFields);
    ReadTexts(reputation, "disabled_alert_sources_v3", disabledAlertSources);
    ReadCapped(reputation, "production_cache", 1204, kMaxCacheSize, productionCacheSize);
    ReadCapped(reputation, "diagnostic_cache", 1024, kMaxCacheSize, diagnosticCacheSize);
  }

  sampleCollection = true;
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.alerts.sample_collection",
                               sampleCollection, true);
  if (!FeatureAllowed(parsed, kSampleCollection)) sampleCollection = false;

  StatusCode result = StatusCode::Success;
  if (!cloud) {
    sampleCollection = false;
  } else if (sampleCollection) {
    const std::string limits = "reputation.sample_collection.";
    ReadGlobalCapped(policy, response, limits + "collections_max_bytes_per_hour.production_alerts",
                     kMaxSampleBytesPerHour, productionSampleBytesPerHour);
    ReadGlobalCapped(policy, response, limits + "collections_max_bytes_per_hour.diagnostic_alerts",
                     kMaxSampleBytesPerHour, diagnosticSampleBytesPerHour);
    ReadGlobalCapped(policy, response, limits + "max_size", kMaxSampleSize, maxSampleSizeBytes);
    std::string key;
    PolicyLogging::ReadString(policy, response, "global.linux." + limits + "encryption_key", key,
                              true);
    result = CanonicalizePem::Canonicalize(key, sampleCollectionKey);
    if (result != StatusCode::Success) {
      sampleCollectionKey.clear();
      NV_LOG(LogError, "Failed to read sample collection key PEM: %s",
             StatusCode::GetName(result));
    }
  }

  const StatusCode connection = HubrikConfig::Read(server, policy, response);
  if (connection != StatusCode::Success) {
    NV_LOG(LogError, "Failed to read Hubrik config for cloud services: %s",
           StatusCode::GetName(connection));
    result = connection;
  }

  NV_LOG(LogInfo, "Malicious sample collection allowed: %s (max %lu bytes/hour)",
         YesNo(sampleCollection && productionSampleBytesPerHour != 0),
         productionSampleBytesPerHour);
  NV_LOG(LogInfo, "Malicious sample collection (diagnostic) allowed: %s (max %lu bytes/hour)",
         YesNo(sampleCollection && diagnosticSampleBytesPerHour != 0),
         diagnosticSampleBytesPerHour);
  if (sampleCollection && !disabledAlertSources.empty()) {
    NV_LOG(LogDebug, "Malicious sample collection disabled alert sources: %s",
           JoinedTexts(disabledAlertSources).c_str());
  }
  return result;
}
