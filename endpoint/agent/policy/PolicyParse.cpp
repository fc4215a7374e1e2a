#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "KDS.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "PolicyWords.h"
#include "TraceStatus.h"
#include "Value.h"

namespace PolicyConfig {
namespace {

constexpr const char* kFeatureNames[5] = {"artifacts-update", "malware-lookup",
                                          "reputation-lookup", "sample-collection",
                                          "staged-artifacts-rollout"};

struct RequiredText {
  const char* path;
  const char* fallback;  // null: stays empty
  const char* message;
};

// A missing required item keeps its default, names itself in the message and fails the parse.
void ReadRequired(const Value::Map& policy, Value::Map& response, const RequiredText& item,
                  std::string& out, std::string& message, StatusCode& result) {
  out.clear();
  PolicyLogging::ReadString(policy, response, item.path, out, true);
  if (!out.empty()) return;
  if (item.fallback != nullptr) out = item.fallback;
  message = item.message;
  result = StatusCode::InvalidConfiguration;
  NV_TRACE_SET(StatusCode::InvalidConfiguration);
}

std::vector<std::string> CutAtCommas(const std::string& text) {
  std::vector<std::string> items;
  size_t begin = 0;
  while (true) {
    const size_t comma = text.find(',', begin);
    items.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos
                                                                  : comma - begin));
    if (comma == std::string::npos) return items;
    begin = comma + 1;
  }
}

std::shared_ptr<Value::Map> ReadEnrichment(const Value::Map& policy, Value::Map& response) {
  auto fields = std::make_shared<Value::Map>();
  std::string text;
  if (PolicyLogging::ReadLinuxString(policy, response, "advanced.document_enrichment.fields", text,
                                     true) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::InvalidConfiguration);
    return fields;
  }
  for (const std::string& item : CutAtCommas(text)) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos) {
      NV_LOG(LogError, "Ignoring invalid key pair %s", item.c_str());
      NV_TRACE_SET(StatusCode::InvalidValue);
      continue;
    }
    const std::string key = item.substr(0, equals);
    if (key.rfind("Custom.", 0) != 0) {
      NV_LOG(LogError, "Ignoring key because it does not start with Custom. %s", key.c_str());
      NV_TRACE_SET(StatusCode::InvalidValue);
      continue;
    }
    const StatusCode status =
        fields->SetAtPath(key, true, std::string_view(item).substr(equals + 1));
    if (status != StatusCode::Success) {
      NV_LOG(LogError, "Cannot use key pair %s: %s", item.c_str(), StatusCode::GetName(status));
      NV_TRACE_SET(status);
    }
  }
  return fields;
}

using PolicyWords::YesNo;
using PolicyWords::TrueFalse;

}  // namespace

StatusCode ParseCloudFeatures(Value::Map& response, const std::string& list,
                              std::atomic<bool> (&flags)[5]) {
  for (auto& flag : flags) flag = false;
  if (list.empty()) {
    for (auto& flag : flags) flag = true;
    return StatusCode::Success;
  }
  std::vector<std::string> items;
  for (std::string& item : CutAtCommas(list)) {
    if (!item.empty()) items.push_back(std::move(item));
  }
  bool none = false;
  bool chosen[5] = {};
  for (const std::string& item : items) {
    if (item == "none") {
      none = true;
      continue;
    }
    size_t index = 0;
    while (index < 5 && item != kFeatureNames[index]) ++index;
    if (index < 5) {
      chosen[index] = true;
      continue;
    }
    const std::string message =
        "Unrecognized 'allow_cloud_features' feature token: [" + item + "]";
    NV_LOG(LogError, "%s", message.c_str());
    PolicyResponse::SetActionFromError(response, PolicyAction::LoadConfig, message,
                                       StatusCode::InvalidConfiguration);
    NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
  }
  if (none && items.size() > 1) {
    const std::string message =
        "Invalid 'allow_cloud_features' list, 'none' cannot be combined with other features";
    NV_LOG(LogError, "%s", message.c_str());
    PolicyResponse::SetActionFromError(response, PolicyAction::LoadConfig, message,
                                       StatusCode::InvalidConfiguration);
    NV_RETURN_TRACED(StatusCode::InvalidConfiguration);
  }
  for (size_t i = 0; i < 5; ++i) flags[i] = chosen[i];
  return StatusCode::Success;
}

StatusCode TrimTrailingSlashes(std::string& url) {
  while (!url.empty() && url.back() == '/') {
    NV_LOG(LogDebug, "Removing trailing / from (%s)", url.c_str());
    url.pop_back();
  }
  return StatusCode::Success;
}

StatusCode Parse(ParsedPolicy& parsed, const Value::Map& policy) {
  WriteLocked hold(parsed.lock);
  parsed.parsed = false;
  Value::Map& response = parsed.response;
  parsed.document.CopyFrom(policy);
  Value::Map work;
  StatusCode result = work.CopyFrom(policy);
  MergeGlobalConfiguration(work);
  std::string message = "Successfully parsed configuration";

  static const RequiredText kIdentity[] = {
      {"inputs[0].name", nullptr, "No policy name found"},
      {"inputs[0].id", "11111111-1111-1111-1111-111111111111", "No policy id found"},
      {"revision", "unknown", "No config version found"},
      {"inputs[0].revision", "unknown", "No policy version found"},
      {"hubrik.agent.id", "11111111-1111-1111-1111-111111111111", "No agent id found"},
      {"hubrik.host.id", "00000000-0000-0000-0000-000000000000", "No host id found"},
  };
  ReadRequired(work, response, kIdentity[0], parsed.name, message, result);
  ReadRequired(work, response, kIdentity[1], parsed.id, message, result);
  ReadRequired(work, response, kIdentity[2], parsed.configVersion, message, result);
  ReadRequired(work, response, kIdentity[3], parsed.policyVersion, message, result);
  std::string agentId, hostId;
  ReadRequired(work, response, kIdentity[4], agentId, message, result);
  ReadRequired(work, response, kIdentity[5], hostId, message, result);
  AgentGlobals& globals = AgentGlobals::Instance();
  globals.AgentId.Set(agentId);
  globals.ManagementAgentId.Set(agentId);
  globals.HostId.Set(hostId);

  std::string features;
  PolicyLogging::ReadLinuxString(work, response, "advanced.allow_cloud_features", features, true);
  bool telemetry = false;
  PolicyLogging::ReadBool(work, response, "inputs[0].policy.global_telemetry_enabled", telemetry,
                          true);
  parsed.globalTelemetryEnabled = telemetry;
  const StatusCode featureStatus = ParseCloudFeatures(response, features, parsed.cloudFeatures);
  if (featureStatus != StatusCode::Success) {
    NV_TRACE_SET(featureStatus);
    const std::string text = std::string("Failed to parse 'allow_cloud_features' list: [") +
                             StatusCode::GetName(featureStatus) + "]";
    NV_LOG(LogError, "%s", text.c_str());
    PolicyResponse::SetActionFromError(response, PolicyAction::LoadConfig, text,
                                       StatusCode::InvalidConfiguration);
  }
  if (featureStatus != StatusCode::Success || !features.empty()) {
    NV_LOG(LogInfo, "Allowed cloud features: ");
    NV_LOG(LogInfo, "    artifacts-update: %s", YesNo(parsed.cloudFeatures[0]));
    NV_LOG(LogInfo, "    malware-lookup: %s", YesNo(parsed.cloudFeatures[1]));
    NV_LOG(LogInfo, "    reputation-lookup: %s", YesNo(parsed.cloudFeatures[2]));
    NV_LOG(LogInfo, "    sample-collection: %s", YesNo(parsed.cloudFeatures[3]));
    NV_LOG(LogInfo, "    staged-artifacts-rollout: %s", YesNo(parsed.cloudFeatures[4]));
  }

  bool extended = false;
  PolicyLogging::ReadLinuxBool(work, response, "advanced.set_extended_host_information", extended,
                               true);
  globals.ExtendedHostInformation.Set(extended);

  parsed.connectionDelay = 60;
  PolicyLogging::ReadLinuxU32(work, response, "advanced.agent.connection_delay",
                              parsed.connectionDelay);

  const StatusCode globalSource =
      ReadArtifactManifestConfig(parsed.globalArtifactSource, work, response);
  if (globalSource != StatusCode::Success) {
    message = std::string("Invalid global manifest config: ") + StatusCode::GetName(globalSource);
    result = StatusCode::InvalidConfiguration;
  }
  const StatusCode userSource =
      ReadArtifactManifestConfig(parsed.userArtifactSource, work, response);
  if (userSource != StatusCode::Success) {
    message = std::string("Invalid user manifest config: ") + StatusCode::GetName(userSource);
    result = StatusCode::InvalidConfiguration;
  }

  Value::Map manifest;
  if (PolicyLogging::ReadObject(work, response, "inputs[0].artifact_manifest", manifest, true) ==
          StatusCode::Success &&
      !manifest.IsEmpty()) {
    manifest.WriteJson(parsed.userManifestJson);
  }
  PolicyLogging::ReadLinuxBool(work, response, "advanced.alerts.require_user_artifacts",
                               parsed.requireUserArtifacts, true);

  parsed.eventFilterDefault = true;
  if (PolicyLogging::ReadLinuxBool(work, response, "advanced.event_filter.default",
                                   parsed.eventFilterDefault, true) != StatusCode::Success) {
    bool sessionData = false;
    PolicyLogging::ReadLinuxBool(work, response, "events.session_data", sessionData, true);
    parsed.eventFilterDefault = !sessionData;
  }

  const std::string meta = "inputs[0].policy.meta.";
  PolicyLogging::ReadString(work, response, meta + "license", parsed.license, true);
  PolicyLogging::ReadBool(work, response, meta + "cloud", parsed.cloud, true);
  PolicyLogging::ReadString(work, response, meta + "license_uuid", parsed.licenseUuid, true);
  PolicyLogging::ReadString(work, response, meta + "cluster_uuid", parsed.clusterUuid, true);
  PolicyLogging::ReadString(work, response, meta + "cluster_name", parsed.clusterName, true);
  PolicyLogging::ReadBool(work, response, meta + "billable", parsed.billable, true);
  PolicyLogging::ReadBool(work, response, meta + "serverless", parsed.serverless, true);

  DocumentEnrichment::Publish(ReadEnrichment(work, response));

  PolicyLogging::ReadLinuxBool(work, response, "advanced.diagnostic.enabled",
                               parsed.diagnosticEnabled, true);

  NV_LOG(LogInfo, "Read policy config:");
  NV_LOG(LogInfo, "    Name           : %s", parsed.name.c_str());
  NV_LOG(LogInfo, "    Policy ID      : %s", parsed.id.c_str());
  NV_LOG(LogInfo, "    Agent ID       : %s", agentId.c_str());
  NV_LOG(LogInfo, "    Version        : %s", parsed.policyVersion.c_str());
  NV_LOG(LogInfo, "    User Artifacts : %s", TrueFalse(!parsed.userManifestJson.empty()));
  NV_LOG(LogInfo, "    License        : %s", parsed.license.c_str());
  NV_LOG(LogInfo, "    Cloud          : %s", TrueFalse(parsed.cloud));
  NV_LOG(LogInfo, "    Serverless     : %s", TrueFalse(parsed.serverless));

  parsed.parsed = true;
  PolicyResponse::SetActionFromError(response, PolicyAction::LoadConfig, message, result);
  return result;
}

}  // namespace PolicyConfig
