#pragma once

#include <dirent.h>

#include <cstdint>
#include <deque>
#include <string>

#include "StatusCode.h"

// The state of one depth-first walk below a top directory; PlatformDir::ReadDirectory opens it
// and PlatformDir::Walk steps it. Every stream in dir and in the frames belongs to the walker.
struct DirectoryWalker {
  struct Frame {
    std::string path;
    uint64_t depth;
    DIR* parent;
  };

  static constexpr uint64_t kNoLimit = UINT64_MAX;

  DirectoryWalker() = default;
  ~DirectoryWalker();
  DirectoryWalker(const DirectoryWalker&) = delete;
  DirectoryWalker& operator=(const DirectoryWalker&) = delete;

  // Closes every stream, empties root and sets maxDepth to 0.
  void Close();

  DIR* dir = nullptr;
  std::string root;
  // Innermost last; used only at its back.
  std::deque<Frame> stack;
  // A directory found at depth d is entered only while d < maxDepth; 0 is the top only.
  uint64_t maxDepth = kNoLimit;
};

// An entry's own file type; symbolic links are not followed.
enum EntryType : int32_t {
  EntryUnknown = 0,
  EntryDirectory = 1,
  EntryRegular = 2,
  EntrySymbolicLink = 3,
  EntryBlockDevice = 4,
  EntryCharacterDevice = 5,
  EntryFifo = 6,
  EntrySocket = 7,
};

// One step of a walk; the caller reuses one record for the whole walk.
struct DirectoryEntry {
  std::string fullPath;
  std::string fileName;
  EntryType type = EntryUnknown;
  // 0 for the entries of the top directory.
  int64_t depth = -1;
};

namespace PlatformDir {

constexpr size_t kEntryBufferSize = 280;

// Opens a walk of root. The stored root has runs of "/" collapsed and a trailing "/" dropped
// (a root of "/" stays "/"). NotFound when root cannot be opened; the walker is then unchanged.
StatusCode ReadDirectory(DirectoryWalker& walker, const std::string& root, uint64_t maxDepth);
// The next entry, depth first, a directory before its contents: Success with entry filled,
// Completed at the end, InvalidState for a walker never opened, ExternalFailure when a stream
// cannot be read. An entry that cannot be stat'ed comes with EntryUnknown; a directory that
// cannot be opened is yielded and not entered.
StatusCode Walk(DirectoryWalker& walker, DirectoryEntry& entry);

// The next entry of a stream, copied into entryBuffer (at least kEntryBufferSize bytes, aligned
// for a dirent). 0 with entry set, 0 with entry null at the end, or an errno value. Every
// directory read of the process goes through one lock, so threads may walk at the same time.
int ReadEntry(DIR* stream, void* entryBuffer, dirent** entry);

}  // namespace PlatformDir

namespace PlatformFile {

// Closes the descriptor when it is 0 or greater; for scope guards.
void CloseFd(const int* fd);
// Closes the descriptor when it is 0 or greater and sets it to -1.
void CloseAndInvalidate(int* fd);

}  // namespace PlatformFile
