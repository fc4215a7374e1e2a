#pragma once

#include <cstdint>

#include "PolicySection.h"
#include "HubrikConfig.h"

// Section "responseActions": where get-file, upload and put-file actions reach the management
// server's file API, and the largest file they may download.
class PolicyResponseActions : public PolicySectionOf<PolicyResponseActions> {
 public:
  PolicyResponseActions() : PolicySectionOf("responseActions") {}
  using PolicySection::Read;
  // The server connection's status; the download limit is read either way.
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  HubrikConfig server;
  uint64_t maxFileDownloadBytes = 524288000;
};
