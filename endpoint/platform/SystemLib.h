#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

namespace SystemLib {

// One mounted file system; the figures are 0 unless asked for and readable.
struct MountEntry {
  std::string mountPoint;
  std::string options;
  std::string device;
  std::string type;
  uint64_t freeBytes = 0;
  uint64_t availableBytes = 0;
  uint64_t totalBytes = 0;
  uint64_t blockSize = 0;
  uint64_t freeBlocks = 0;
  uint64_t availableBlocks = 0;
  uint64_t totalBlocks = 0;
  uint64_t freeInodes = 0;
  uint64_t totalInodes = 0;
  uint64_t availableInodes = 0;
  uint64_t fragmentSize = 0;
  uint64_t fileSystemId = 0;
};

// Appends the entries of a table in the format of /etc/mtab, skipping duplicates and automount
// points. On failure the list is cut back to its size on entry.
StatusCode ReadMountFile(const std::string& path, bool withFigures, std::vector<MountEntry>& list);

// The host's table with figures: /etc/mtab, else /proc/mounts.
StatusCode GetMountPoints(std::vector<MountEntry>& list);

// How the figures are taken, and how long one file system may make the reader wait before its
// figures are given up (a dead network mount never answers). For tests.
using StatvfsFunction = int (*)(const char* path, struct statvfs* figures);
void SetFiguresReader(StatvfsFunction reader, std::chrono::milliseconds patience);
void ResetFiguresReader();

// What tells this installation apart: the overlay options of a container's root, else the UUID
// (or partition UUID) link of the root device, else the bytes of /etc/machine-id as they are,
// else the id the service keeps (KeptHostId). Host-bound keys depend on it byte for byte.
StatusCode GetUniqueInstallString(std::string& text);

// The name of the entry of the directory whose target has the inode of the device node.
// InvalidParameter without a directory or when it does not exist; NotFound without a match.
StatusCode FindDeviceLink(const std::string& directory, const struct stat& device,
                          std::string& name);

}  // namespace SystemLib
