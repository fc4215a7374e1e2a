#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Hash.h"
#include "StatusCode.h"

// The digests of one file version; an empty text for a kind not known.
using FileHashes = DigestSet;

// The snapshot of one file that file scoring, the file cache and the document log pass around.
// StatPath writes path, size, mode, device and inode and, when asked, the times; the rest is
// the caller's.
struct FileInfo {
  struct Time {
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
  };

  std::string path;
  uint64_t size = 0;
  Time modified;
  Time accessed;
  // The platform keeps no creation time: always zero.
  Time created;
  Time changed;
  // The coarse wall clock read just before the times were taken (see ChangeSettled).
  Time observed;
  // st_mode: file type and permission bits.
  uint32_t mode = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<FileHashes> hashes;
};

namespace FileSystem {

// Fills info for path, through descriptor when it is 0 or greater (it stays open). Links are
// followed; a FIFO or a device is described without being opened for reading, so it never
// blocks. A directory gets size 0 and a path ending in "/". InvalidParameter for an empty path,
// FailedToResolveFilePath when path cannot be reached.
StatusCode StatPath(const std::string& path, FileInfo& info, bool withTimes, int descriptor);
// UnexpectedFailure for a negative descriptor.
StatusCode StatDescriptor(int descriptor, FileInfo& info, bool withTimes);
// As StatPath without a descriptor, in one stat of path: for a caller that only compares
// versions and opens nothing.
StatusCode StatPathOnce(const std::string& path, FileInfo& info, bool withTimes);

// True when no later change of the file can leave it with this change time again. The kernel
// stamps a change with the coarse clock cut to the file system's step, so a change time that
// lies more than a step before the stat is one that every later change moves on from. A time
// without a fraction is taken to be of a file system that counts whole seconds (or two).
bool ChangeSettled(const FileInfo::Time& changed, const FileInfo::Time& observed);
// Milliseconds until a change time of under a second's step would settle; 0 once settled.
int64_t MillisecondsUntilSettled(const FileInfo::Time& changed, const FileInfo::Time& observed);

}  // namespace FileSystem
