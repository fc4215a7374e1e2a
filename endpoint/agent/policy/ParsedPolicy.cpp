#include "ParsedPolicy.h"

#include "Log.h"
#include "PolicyAlerts.h"
#include "PolicyComms.h"
#include "PolicyEvents.h"
#include "PolicyFileScore.h"
#include "PolicyHostIsolation.h"
#include "PolicyLogging.h"
#include "PolicyMemoryProtection.h"
#include "PolicyQa.h"
#include "PolicySmallSections.h"

namespace {

// Creation order only shows in the log; the map keeps its own order.
constexpr const char* kSectionNames[] = {
    "logging",     "comms",           "alerts",          "events",         "qa",
    "metadata",    "agentComms",      "utilizationLimits", "fileCache",    "fileScore",
    "endUserNotification", "diz",     "memoryProtection", "rulesEngine",   "hostIsolation",
    "responseActions", "cloudServices", "impactMonitor",
};

std::unique_ptr<PolicySection> MakeReader(const std::string& name) {
  if (name == "logging") return std::make_unique<PolicyLogging>();
  if (name == "comms") return std::make_unique<PolicyComms>();
  if (name == "events") return std::make_unique<PolicyEvents>();
  if (name == "qa") return std::make_unique<PolicyQa>();
  if (name == "endUserNotification") return std::make_unique<PolicyEndUserNotification>();
  if (name == "fileCache") return std::make_unique<PolicyFileCache>();
  if (name == "impactMonitor") return std::make_unique<PolicyImpactMonitor>();
  if (name == "agentComms") return std::make_unique<PolicyAgentComms>();
  if (name == "metadata") return std::make_unique<PolicyMetadata>();
  if (name == "utilizationLimits") return std::make_unique<PolicyUtilizationLimits>();
  if (name == "hostIsolation") return std::make_unique<PolicyHostIsolation>();
  if (name == "memoryProtection") return std::make_unique<PolicyMemoryProtection>();
  if (name == "fileScore") return std::make_unique<PolicyFileScore>();
  if (name == "alerts") return std::make_unique<PolicyAlerts>();
  return std::make_unique<PolicyNamedSection>(name);
}

}  // namespace

ParsedPolicy::ParsedPolicy() { CreateSectionReaders(); }

void ParsedPolicy::CreateSectionReaders() {
  for (const char* section : kSectionNames) sections[section] = MakeReader(section);
  if (sections.size() != 18) NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
}

void ParsedPolicy::Reset() {
  WriteLocked hold(lock);
  ResetLocked();
}

void ParsedPolicy::ResetLocked() {
  sections.clear();
  policyVersion.clear();
  configVersion.clear();
  id.clear();
  name.clear();
  license.clear();
  cloud = serverless = billable = false;
  licenseUuid.clear();
  clusterUuid.clear();
  clusterName.clear();
  connectionDelay = 0;
  // The manifest may name download keys: overwrite before letting it go.
  userManifestJson.assign(userManifestJson.size(), '\0');
  userManifestJson.clear();
  globalArtifactSource = ArtifactSourceConfig(1);
  userArtifactSource = ArtifactSourceConfig(2);
  document = Value::Map();
  response = Value::Map();
  parsed = false;
  requireUserArtifacts = true;
  eventFilterDefault = false;
  diagnosticEnabled = true;
  globalTelemetryEnabled = false;
  for (auto& flag : cloudFeatures) flag = false;
  CreateSectionReaders();
}

StatusCode ParsedPolicy::GetSectionCopy(const std::string& sectionName,
                                        std::shared_ptr<const PolicySection>& out) const {
  if (sectionName.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  ReadLocked hold(lock);
  const auto found = sections.find(sectionName);
  if (found == sections.end()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  if (!found->second || found->second->Name() != sectionName) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  out = found->second->Copy();
  return StatusCode::Success;
}

StatusCode ParsedPolicy::GetArtifactSourceConfig(int32_t kind, ArtifactSourceConfig& out) const {
  ReadLocked hold(lock);
  if (kind == 1) {
    out = globalArtifactSource;
  } else if (kind == 2) {
    out = userArtifactSource;
  } else {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  return StatusCode::Success;
}

std::string ParsedPolicy::GetGlobalManifestVersion() const {
  ReadLocked hold(lock);
  return globalArtifactSource.manifestVersion;
}

std::string ParsedPolicy::GetGlobalPublicKey() const {
  ReadLocked hold(lock);
  return globalArtifactSource.publicKey;
}

std::string ParsedPolicy::GetGlobalChannel() const {
  ReadLocked hold(lock);
  return globalArtifactSource.channel;
}

std::string ParsedPolicy::GetId() const {
  ReadLocked hold(lock);
  return id;
}

bool ParsedPolicy::IsParsed() const {
  ReadLocked hold(lock);
  return parsed;
}

bool ParsedPolicy::IsTelemetryRestricted() const {
  if (!globalTelemetryEnabled) return true;
  for (size_t i = 0; i < 4; ++i) {
    if (!cloudFeatures[i]) return true;
  }
  return !cloudFeatures[4];
}
