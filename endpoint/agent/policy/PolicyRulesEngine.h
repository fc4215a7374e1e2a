#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PolicySection.h"

enum BehaviorProtectionMode : int32_t {
  BehaviorProtectionOff = 0,
  BehaviorProtectionDetect = 1,
  BehaviorProtectionPrevent = 2,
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

  int32_t diagnosticMode = BehaviorProtectionOff;
  int32_t productionMode = BehaviorProtectionOff;
  bool enabled = false;
  bool reputationService = false;
  bool sampleCollection = false;
  std::string reputationUrl;
  std::string reputationAuth;
  std::vector<std::string> strippedFields;
};
