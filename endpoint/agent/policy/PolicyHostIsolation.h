#pragma once

#include <memory>
#include <vector>

#include "PolicySection.h"
#include "UnicodeString.h"

// Section "hostIsolation": whether isolation is allowed here, and the isolation state and the
// processes still allowed to use the network, from the workflow state under "actions".
class PolicyHostIsolation : public PolicySectionOf<PolicyHostIsolation> {
 public:
  PolicyHostIsolation() : PolicySectionOf("hostIsolation") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  bool allowed = true;
  bool isolationEnabled = false;
  bool contentFilteringAllowed = true;
  bool packetFilteringAllowed = true;
  // Shorter names first, then by their bytes.
  std::vector<UnicodeString> allowedProcesses;
};
