#pragma once

#include <map>
#include <string>
#include <vector>

#include "PolicySection.h"

// Section "qa": the test-mode keys under "advanced.qa." as plain texts, uninterpreted; the qa
// component decides what they mean once the credential matches.
class PolicyQa : public PolicySectionOf<PolicyQa> {
 public:
  PolicyQa() : PolicySectionOf("qa") {}

  using PolicySection::Read;
  // Always 0; records no action and reports no missing key.
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  std::map<std::string, std::string> settings;
  std::map<std::string, std::vector<std::string>> proxyLookupOverrides;
};
