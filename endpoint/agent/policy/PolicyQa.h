#pragma once

#include <map>
#include <string>
#include <vector>

#include "PolicySection.h"

// Section "qa": the test-mode settings under "advanced.qa." as plain texts, reported by nobody.
// The qa component decides what they mean, and whether the credential lets any of them act.
class PolicyQa : public PolicySectionOf<PolicyQa> {
 public:
  PolicyQa() : PolicySectionOf("qa") {}

  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  // Setting name (the key without "advanced.qa.") to its text; a boolean or number as text.
  std::map<std::string, std::string> settings;
  // Connection kind ("output", "hubrik", ...) to the proxy sources to try, in order.
  std::map<std::string, std::vector<std::string>> proxyLookupOverrides;
};
