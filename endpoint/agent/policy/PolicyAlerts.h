#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PolicyResponse.h"
#include "PolicySection.h"

// Which YARA signature artifact the memory scanner needs loaded.
struct YaraLoadingRequest {
  bool enabled = false;
  std::string artifactName;
  std::string ruleSetId;
  std::string kind;
  PolicyAction action = PolicyAction::ConfigureYaraRuleLoading;
};

// Section "alerts": the YARA loading the memory protection section asks for, and the extra
// hashes alerts carry.
class PolicyAlerts : public PolicySectionOf<PolicyAlerts> {
 public:
  PolicyAlerts() : PolicySectionOf("alerts") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  // A hash that a list artifact tests has to be computed.
  struct ImplicitSwitch {
    const char* text;
    const char* key;
    bool* value;
  };
  // NotFound when a switch is still off and the artifact is not there.
  static StatusCode ImplicitlyEnable(const ArtifactMap& artifacts, const std::string& artifact,
                                     const std::vector<ImplicitSwitch>& table);

  YaraLoadingRequest productionYara;
  YaraLoadingRequest diagnosticYara;
  bool alertMd5 = false;
  bool alertSha1 = false;
};
