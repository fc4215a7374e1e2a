#include "DirectoryWalker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "GenericUtils.h"
#include "Mutex.h"
#include "TraceStatus.h"

DirectoryWalker::~DirectoryWalker() { Close(); }

void DirectoryWalker::Close() {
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

std::string NormaliseRoot(const std::string& root) {
  std::string normal;
  normal.reserve(root.size());
  for (char c : root) {
    if (c == '/' && !normal.empty() && normal.back() == '/') continue;
    normal.push_back(c);
  }
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

EntryType TypeOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return EntryDirectory;
    case S_IFREG: return EntryRegular;
    case S_IFLNK: return EntrySymbolicLink;
    case S_IFBLK: return EntryBlockDevice;
    case S_IFCHR: return EntryCharacterDevice;
    case S_IFIFO: return EntryFifo;
    case S_IFSOCK: return EntrySocket;
    default: return EntryUnknown;
  }
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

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

StatusCode ReadDirectory(DirectoryWalker& walker, const std::string& root, uint64_t maxDepth) {
  DIR* stream = opendir(root.c_str());
  if (stream == nullptr) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  walker.Close();
  walker.dir = stream;
  walker.root = NormaliseRoot(root);
  walker.maxDepth = maxDepth;
  return StatusCode::Success;
}

StatusCode Walk(DirectoryWalker& walker, DirectoryEntry& entry) {
  if (walker.dir == nullptr) NV_RETURN_TRACED(StatusCode::InvalidState);
  alignas(dirent) char buffer[kEntryBufferSize];
  dirent* next = nullptr;
  for (;;) {
    const int error = ReadEntry(walker.dir, buffer, &next);
    if (error != 0 && error != ENOENT && error != EINVAL)
      NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
    if (next != nullptr && IsDotOrDotDot(next->d_name)) continue;
    if (next != nullptr) break;
    if (walker.stack.empty()) return StatusCode::Completed;
    closedir(walker.dir);
    walker.dir = walker.stack.back().parent;
    walker.stack.pop_back();
  }

  const std::string& parentPath = walker.stack.empty() ? walker.root : walker.stack.back().path;
  entry.fullPath = parentPath;
  if (entry.fullPath.empty() || entry.fullPath.back() != '/') entry.fullPath.push_back('/');
  entry.fullPath.append(next->d_name);
  entry.depth = walker.stack.empty() ? 0 : static_cast<int64_t>(walker.stack.back().depth) + 1;
  std::filesystem::path name;
  GenericUtils::GetFileName(entry.fullPath, name);
  entry.fileName = name.string();

  // Relative to the open stream, so that a directory renamed or swapped for a link meanwhile
  // cannot lead the walk elsewhere.
  const int parentFd = dirfd(walker.dir);
  struct stat st;
  if (fstatat(parentFd, next->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::InvalidFile);
    entry.type = EntryUnknown;
  } else {
    entry.type = TypeOfMode(st.st_mode);
  }

  if (entry.type == EntryDirectory && static_cast<uint64_t>(entry.depth) < walker.maxDepth) {
    const int fd =
        openat(parentFd, next->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* child = fd >= 0 ? fdopendir(fd) : nullptr;
    if (child == nullptr) {
      const int error = errno;
      if (fd >= 0) close(fd);
      SystemStatus::Set(error);
      NV_TRACE_SYSTEM(error == EACCES || error == EPERM ? StatusCode::NotPermitted
                                                        : StatusCode::NotFound);
    } else {
      walker.stack.push_back({entry.fullPath, static_cast<uint64_t>(entry.depth), walker.dir});
      walker.dir = child;
    }
  }
  return StatusCode::Success;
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
