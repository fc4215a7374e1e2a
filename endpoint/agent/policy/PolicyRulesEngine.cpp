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

StatusCode PolicyRulesEngine::Read(const Value::Map& policy, Value::Map& response,
                                   const ParsedPolicy*, const ArtifactMap&) {
  bool cloud = false;
  PolicyLogging::ReadBool(policy, response, "inputs[0].policy.meta.cloud", cloud, true);
  bool supported = true;
  PolicyLogging::ReadLinuxBool(policy, response, "behavior_protection.supported", supported, true);

  std::string productionText;
  PolicyLogging::ReadLinuxString(policy, response, "behavior_protection.mode", productionText,
                                 true);
  productionMode = ProductionModeOf(productionText);
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureMaliciousBehavior,
                                  "Successfully read behavior protection configuration",
                                  PolicyResponseStatus::Success);

  std::string diagnosticText;
  PolicyLogging::ReadDiagnosticString(policy, response, "behavior_protection.mode",
                                      diagnosticText);
  if (supported && productionMode == BehaviorProtectionOff) diagnosticText = "off";
  diagnosticMode = diagnosticText == "detect" ? BehaviorProtectionDetect : BehaviorProtectionOff;
  if (diagnosticText == "prevent") {
    PolicyResponse::SetActionFailure(response,
                                     PolicyAction::ConfigureDiagnosticMaliciousBehavior,
                                     "Diagnostic behavior protection does not support prevent mode");
  } else {
    PolicyResponse::SetActionStatus(
        response, PolicyAction::ConfigureDiagnosticMaliciousBehavior,
        "Successfully read diagnostic behavior protection configuration",
        PolicyResponseStatus::Success);
  }
  enabled = productionMode != BehaviorProtectionOff || diagnosticMode != BehaviorProtectionOff;

  reputationService = false;
  PolicyLogging::ReadLinuxBool(policy, response, "behavior_protection.reputation_service",
                               reputationService, true);
  if (!supported && productionMode == BehaviorProtectionOff && cloud) reputationService = true;
  strippedFields.clear();
  if (reputationService) {
    Value::Map reputation;
    if (PolicyLogging::ReadGlobalObject(policy, response, "reputation", reputation) ==
        StatusCode::Success) {
      reputation.GetStringVector("stripped_fields", strippedFields);
    }
  }
  PolicyLogging::ReadLinuxString(policy, response, "advanced.alerts.reputation_url",
                                 reputationUrl, true);
  PolicyLogging::ReadLinuxString(policy, response, "advanced.alerts.reputation_auth",
                                 reputationAuth, true);
  sampleCollection = true;
  PolicyLogging::ReadLinuxBool(policy, response, "advanced.alerts.sample_collection",
                               sampleCollection, true);
  if (!cloud) sampleCollection = false;

  if (supported) {
    if (reputationService && productionMode != BehaviorProtectionOff) {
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
    NV_LOG(LogInfo, "    Reputation: %s", reputationService ? "yes" : "no");
  }
  return StatusCode::Success;
}
