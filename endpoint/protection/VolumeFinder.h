#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"

// Names the mounted file system that holds a path. Keeps no state; any thread may use it.
class VolumeFinder {
 public:
  virtual ~VolumeFinder() = default;

  // The mount directory of every entry of the host's mount table, in table order.
  virtual StatusCode ListMountPoints(std::vector<std::string>& mountPoints);
  // The highest directory above the path on the same file system, when the mount table lists
  // it under a type other than overlay.
  virtual StatusCode FindVolume(const std::string& path, std::string& mountPath);
};
