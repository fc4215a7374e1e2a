#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PolicySection.h"

enum BehaviorProtectionMode : int32_t {
  BehaviorProtectionOff = 0,
  BehaviorProtectionDetect = 1,
  BehaviorProtectionPrevent = 2,
};

// What the rules engine takes from the "rulesEngine" section.
struct RulesEngineConfig {
  std::shared_ptr<const Value::Map> endpointStatus;  // may be empty; never compared
  int32_t diagnosticMode = 0;
  int32_t productionMode = 0;
  bool enabled = false;
  bool reputationService = false;
  bool sampleCollection = false;
  std::string reputationUrl;
  std::string reputationAuth;
  std::vector<std::string> strippedFields;

  // Everything change detection compares, i.e. all but the endpoint status.
  bool SameSettings(const RulesEngineConfig& other) const;
};

// Section "rulesEngine": the production and diagnostic behaviour-protection modes and the
// reputation service the engine may ask about a match.
class PolicyRulesEngine : public PolicySectionOf<PolicyRulesEngine> {
 public:
  PolicyRulesEngine() : PolicySectionOf("rulesEngine") {}
  using PolicySection::Read;
  // Never fails; the outcome is recorded on actions 18 and 19.
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  // The endpoint status stays empty here; the engine takes it from the applied policy.
  RulesEngineConfig settings;
};
