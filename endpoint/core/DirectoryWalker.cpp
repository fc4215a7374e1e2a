#include "DirectoryWalker.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Mutex.h"

DirectoryWalker::~DirectoryWalker() { Reset(); }

void DirectoryWalker::Reset() {
  while (!stack.empty()) {
    if (stack.back().parent != nullptr) closedir(stack.back().parent);
    stack.pop_back();
  }
  if (dir != nullptr) closedir(dir);
  dir = nullptr;
  root.clear();
  maxDepth = 0;
}

namespace PlatformDir {

namespace {

PlainMutex gReadLock;

}  // namespace

int ReadEntry(DIR* stream, void* entryBuffer, dirent** entry) {
  *entry = nullptr;
  ScopedLock hold(gReadLock);
  errno = 0;
  const dirent* next = readdir(stream);
  if (next == nullptr) return errno;
  if (next->d_reclen > kEntryBufferSize) {
    errno = ERANGE;
    return ERANGE;
  }
  memcpy(entryBuffer, next, next->d_reclen);
  *entry = static_cast<dirent*>(entryBuffer);
  return 0;
}

}  // namespace PlatformDir

namespace PlatformFile {

void CloseFd(const int* fd) {
  if (fd != nullptr && *fd >= 0) close(*fd);
}

void CloseAndInvalidate(int* fd) {
  if (fd == nullptr) return;
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace PlatformFile
