#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Value.h"

// What restore needs of one quarantined (or to-be-quarantined) file. The fields from
// directoryDevice on, apart from device, inode and the classified identity, go into the sidecar.
struct QuarantineRecord {
  std::string quarantinePath;
  std::string metadataPath;
  // A deep copy of the file-score alert; quarantine replaces its file hashes.
  Value::Map alert;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Extended attributes, name to value bytes, in name order.
  std::map<std::string, std::string> attributes;
  uint64_t directoryDevice = 0;
  uint64_t directoryInode = 0;
  bool onQuarantineVolume = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t classifiedDevice = 0;
  uint64_t classifiedInode = 0;
  // 0 none yet, 1 stored as is, 2 transformed with the content key.
  int32_t obfuscationVersion = 0;
};
