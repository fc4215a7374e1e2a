#pragma once

#include <memory>

#include "PolicySection.h"

// Section "memoryProtection": the YARA scans of process memory, production and diagnostic, and
// the triggers that queue processes for a scan.
class PolicyMemoryProtection : public PolicySectionOf<PolicyMemoryProtection> {
 public:
  PolicyMemoryProtection() : PolicySectionOf("memoryProtection") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;
  // The production part: InvalidInput for a mode other than off, false, detect and prevent.
  StatusCode ReadProduction(const Value::Map& policy, Value::Map& response);

  bool memoryScan = false;
  bool memoryScanPrevent = false;
  bool collectSample = false;
  bool diagnosticMemoryScan = false;
  bool diagnosticMemoryScanPrevent = false;
  bool memoryScanActive = false;
  bool scanOnNetworkEvent = false;
  bool forkScan = true;
  bool sharedDirtyScan = true;
};
