#include "PolicyRulesEngine.h"

#include <atomic>

#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyLogging.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

constexpr size_t kReputationLookupFeature = 2;

int32_t ProductionModeOf(const std::string& text) {
  if (text == "detect") return BehaviorProtectionDetect;
  if (text == "prevent") return BehaviorProtectionPrevent;
  return BehaviorProtectionOff;
}

}  // namespace

bool RulesEngineConfig::SameSettings(const RulesEngineConfig& other) const {
  return diagnosticMode == other.diagnosticMode && productionMode == other.productionMode &&
         enabled == other.enabled && reputationService == other.reputationService &&
         sampleCollection == other.sampleCollection && reputationUrl == other.reputationUrl &&
         reputationAuth == other.reputationAuth && strippedFields == other.strippedFields;
}

StatusCode PolicyRulesEngine::Read(const Value::Map& policy, Value::Map& response,
                                   const ParsedPolicy*, const ArtifactMap&) {
  bool cloud = false;
  PolicyLogging::ReadBool(policy, response, "inputs[0].policy.meta.cloud", cloud, true);
  bool supported = true;
  PolicyLogging::ReadLinuxBool(policy, response, "behavior_protection.supported", supported, true);

  std::string productionText;
  PolicyLogging::ReadLinuxString(policy, response, "behavior_protection.mode", productionText,
                                 true);
  settings.productionMode = ProductionModeOf(productionText);
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureMaliciousBehavior,
                                  "Successfully read behavior protection configuration",
                                  PolicyResponseStatus::Success);

  std::string diagnosticText;
  PolicyLogging::ReadDiagnosticString(policy, response, "behavior_protection.mode", diagnosticText);
  if (supported && settings.productionMode == BehaviorProtectionOff) diagnosticText = "off";
  settings.diagnosticMode =
      diagnosticText == "detect" ? BehaviorProtectionDetect : BehaviorProtectionOff;
  if (diagnosticText == "prevent") {
    PolicyResponse::SetActionFailure(
        response, PolicyAction::ConfigureDiagnosticMaliciousBehavior,
        "Diagnostic behavior protection does not support prevent mode");
  } else {
    PolicyResponse::SetActionStatus(
        response, PolicyAction::ConfigureDiagnosticMaliciousBehavior,
        "Successfully read diagnostic behavior protection configuration",
        PolicyResponseStatus::Success);
  }
  settings.enabled = settings.productionMode != BehaviorProtectionOff ||
                     settings.diagnosticMode != BehaviorProtectionOff;

  settings.reputationService = false;
  PolicyLogging::ReadLinuxBool(policy, response, "behavior_protection.reputation_service",
                               settings.reputationService, true);
  if (!supported && settings.productionMode == BehaviorProtectionOff && cloud)
    settings.reputationService = true;
  settings.strippedFields.clear();
  if (settings.reputationService) {
    Value::Map reputation;
    if (PolicyLogging::ReadGlobalObject(policy, response, "reputation", reputation) ==
        StatusCode::Success) {
      reputation.GetStringVector("stripped_fields", settings.strippedFields);
    }
  }
  PolicyLogging::ReadLinuxString(policy, response, "advanced.alerts.reputation_url",
                                 settings.reputationUrl, true);
  PolicyLogging::ReadLinuxString(policy, response, "advanced.alerts.reputation_auth",
                                 settings.reputationAuth, true);
  settings.sampleCollection = true;
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.alerts.sample_collection",
                               settings.sampleCollection, true);
  if (!cloud) settings.sampleCollection = false;

  if (supported) {
    if (settings.reputationService && settings.productionMode != BehaviorProtectionOff) {
      std::string features;
      PolicyLogging::ReadLinuxString(policy, response, "advanced.allow_cloud_features", features,
                                     true);
      std::atomic<bool> flags[5];
      Value::Map ignored;
      if (PolicyConfig::ParseCloudFeatures(ignored, features, flags) == StatusCode::Success &&
          !flags[kReputationLookupFeature]) {
        PolicyResponse::SetActionFromError(
            response, PolicyAction::ConfigureMaliciousBehavior,
            "Conflict: Reputation service enabled in policy, but disabled by advanced policy "
            "setting 'allow_cloud_features'",
            StatusCode::InvalidConfiguration);
      }
    }
    NV_LOG(LogInfo, "Malicious Behavior config:");
    NV_LOG(LogInfo, "    Mode: %s", productionText.c_str());
    NV_LOG(LogInfo, "    Reputation: %s", settings.reputationService ? "yes" : "no");
  }
  return StatusCode::Success;
}
