#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Buffer.h"
#include "File.h"
#include "StatusCode.h"

// The host-bound sidecar key, derived once and again only when something it is derived from
// looks different: the host-path root, the host-key input setting, the status of each host file
// the derivation reads (DMI ids, mount tables, machine id, the disk link folders), and a mount
// or unmount reported on the process's own mount table. Checking costs one stat a file; deriving
// costs reading them all. One user at a time (the quarantine manager holds its lock).
class SidecarKeyCache {
 public:
  StatusCode Get(Buffer& key);
  // Derivations done, for tests of when it re-derives.
  uint64_t Derivations() const { return derivations_; }

 private:
  struct InputStatus {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t changedSeconds = 0;
    int64_t changedNanoseconds = 0;
    bool operator==(const InputStatus&) const = default;
  };
  struct Fingerprint {
    std::string root;
    Buffer input;
    std::vector<InputStatus> files;
  };

  static Fingerprint TakeFingerprint();
  static bool SameFingerprint(const Fingerprint& a, const Fingerprint& b);
  bool MountTableChanged();
  void WatchMountTable();

  Buffer key_;
  Fingerprint fingerprint_;
  bool valid_ = false;
  // Open on a procfs mount table, which reports mounts and unmounts as a priority event.
  File mounts_;
  uint64_t derivations_ = 0;
};
