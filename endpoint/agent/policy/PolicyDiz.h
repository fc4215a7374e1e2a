#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "PolicySection.h"

// Section "diz": the fanotify capture's file systems and restriction, whether malware
// protection is on, and the process data the kernel events carry (terminal output, environment
// variables, file hashes). Keys under inputs[0].policy.linux.
class PolicyDiz : public PolicySectionOf<PolicyDiz> {
 public:
  PolicyDiz() : PolicySectionOf("diz") {}

  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  bool ignoreUnknownFilesystems = true;
  std::set<std::string> monitoredFilesystems;
  std::set<std::string> ignoredFilesystems;
  bool malwareEnabled = false;
  bool seccompRestricted = false;
  bool onWriteScan = true;
  bool md5 = false, sha1 = false, sha256 = true;
  std::vector<std::string> captureEnvVars;
  bool ttyIo = false;
  uint64_t ttyMaxKbPerEvent = 512, ttyMaxKbPerProcess = 512, ttyMaxIntervalSeconds = 30;
  bool sessionData = false;
};
