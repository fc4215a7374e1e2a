#pragma once

#include <cstdint>
#include <memory>

#include "PolicySection.h"
#include "UnicodeString.h"

// Section "fileScore": malware protection of files, production and diagnostic, the block list,
// quarantine, the on-demand scan and the largest file scored.
class PolicyFileScore : public PolicySectionOf<PolicyFileScore> {
 public:
  PolicyFileScore() : PolicySectionOf("fileScore") {}
  using PolicySection::Read;
  StatusCode Read(const Value::Map& policy, Value::Map& response, const ParsedPolicy* parsed,
                  const ArtifactMap& artifacts) override;

  bool executableDetection = false;
  bool executablePrevention = false;
  bool quarantineOnPrevent = false;
  bool userBlocklist = false;
  bool diagnosticExecutableDetection = false;
  bool diagnosticCapture = false;
  bool malwareDetection = false;
  bool fileScan = false;
  bool onWriteScan = true;
  UnicodeString fileScanRootPath;
  // 1 MiB to 1 GiB.
  uint64_t maxFileSizeBytes = 78643200;
  bool alertMd5 = false;
  bool alertSha1 = false;
};
