#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Value.h"
#include "support/ScratchDir.h"

// A host tree for quarantine tests: a fixed machine id (so sidecar keys are stable) and mount
// tables (/etc/mtab and /proc/mounts) that list only what the test names. HostPaths points at it
// while the object lives.
class QuarantineHost {
 public:
  QuarantineHost();
  ~QuarantineHost();
  QuarantineHost(const QuarantineHost&) = delete;
  QuarantineHost& operator=(const QuarantineHost&) = delete;

  // Mount directory and file-system type, in table order (empty: an empty table).
  void SetMounts(const std::vector<std::pair<std::string, std::string>>& mounts);
  void SetMachineId(const std::string& id);

 private:
  ScratchDir root_;
  std::string previous_;
};

// A file-score alert for a path with the file's SHA-256 (an empty text leaves it out).
std::shared_ptr<Value::Map> MakeQuarantineAlert(const std::string& path,
                                                const std::string& sha256);
std::string Sha256OfText(const std::string& content);

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};
// The device and inode of what is at the path now (not following a final link).
FileIdentity IdentityOfPath(const std::string& path);
