#pragma once

#include <dirent.h>

#include <cstdint>
#include <deque>
#include <string>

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
  void Reset();

  DIR* dir = nullptr;
  std::string root;
  // Innermost last; used only at its back.
  std::deque<Frame> stack;
  // A directory found at depth d is entered only while d < maxDepth; 0 is the top only.
  uint64_t maxDepth = kNoLimit;
};

namespace PlatformDir {

constexpr size_t kEntryBufferSize = 280;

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
