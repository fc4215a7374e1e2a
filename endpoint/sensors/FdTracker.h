#pragma once

#include <cstdint>
#include <string>

// Paths behind descriptors, kept per process in the descriptor caches of the event sources.
namespace FdTracker {

// Stores under fd the path resolved against the directory of dirFd (relative paths) and the
// process's root folder (absolute paths, unless noRootPrefix).
void TrackPath(int32_t pid, int32_t fd, int32_t dirFd, const std::string& path, bool noRootPrefix);

// With an empty path, what fd names; otherwise path resolved as TrackPath would store it with
// fd as its directory descriptor. Empty when nothing is known.
std::string GetPath(int32_t pid, int32_t fd, const std::string& path);

}  // namespace FdTracker
