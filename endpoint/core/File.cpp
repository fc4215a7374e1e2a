#include "File.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "Memory.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kMaxIoLength = 2147483647;
constexpr size_t kCopyChunk = 16384;
constexpr int kRemoveTreeDescriptors = 10;

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A fresh name beside the destination, so that the final rename stays on one file system.
std::string SiblingTemporaryName(const std::string& destination) {
  uint64_t random = 0;
  if (getrandom(&random, sizeof random, 0) != sizeof random)
    random = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(time(nullptr));
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%016" PRIx64 ".tmp", random);
  return destination + suffix;
}

// Puts a finished temporary file in place; without overwrite an existing destination wins.
int RenameInto(const std::string& from, const std::string& to, bool overwrite) {
  if (overwrite) return rename(from.c_str(), to.c_str());
  int result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (result != 0 && errno == EINVAL) {
    if (Exists(to)) {
      errno = EEXIST;
      return -1;
    }
    result = rename(from.c_str(), to.c_str());
  }
  return result;
}

thread_local int tRemoveTreeError = 0;

int RemoveVisited(const char* path, const struct stat*, int type, struct FTW*) {
  const int result = type == FTW_DP ? rmdir(path) : unlink(path);
  if (result != 0 && errno != ENOENT) {
    tRemoveTreeError = errno;
    return 1;
  }
  return 0;
}

// The loop of a read or a write: fully repeats until the length is done or a call moves nothing;
// an error after some bytes still reports those bytes.
int64_t Transfer(int fd, void* buffer, uint64_t length, bool fully,
                 ssize_t (*call)(int, void*, size_t)) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint64_t total = 0;
  while (total < length) {
    const ssize_t count = call(fd, bytes + total, length - total);
    if (count < 0) {
      if (errno == EINTR) continue;
      SystemStatus::Set(errno);
      if (total > 0) return static_cast<int64_t>(total);
      NV_TRACE_SYSTEM(StatusCode::IoError);
      return -1;
    }
    total += static_cast<uint64_t>(count);
    if (!fully || count == 0) break;
  }
  return static_cast<int64_t>(total);
}

// The pieces a whole-file read collects before joining them; freed unless handed over.
struct ChunkList {
  struct Chunk {
    void* memory;
    uint64_t length;
  };
  std::vector<Chunk> chunks;
  uint64_t total = 0;

  ChunkList() = default;
  ChunkList(const ChunkList&) = delete;
  ChunkList& operator=(const ChunkList&) = delete;
  ~ChunkList() {
    for (const auto& chunk : chunks) Memory::Free(chunk.memory);
  }

  void CopyTo(uint8_t* out) const {
    for (const auto& chunk : chunks) {
      memcpy(out, chunk.memory, chunk.length);
      out += chunk.length;
    }
  }
};

// The chunk size of a whole-file read: an unchanged regular file costs one read of its whole
// size and one read that returns 0; files that report no size (procfs) come in 16 KiB chunks.
StatusCode WholeFileChunk(File& file, uint64_t maxSize, uint64_t& chunkSize) {
  struct stat st;
  if (fstat(file.Descriptor(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (!S_ISREG(st.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidType);
  uint64_t size = 0;
  const StatusCode status = file.GetSize(size);
  if (status != StatusCode::Success) return status;
  if (size > maxSize) NV_RETURN_TRACED(StatusCode::TooBig);
  // Capped where a single read could not take it; such a file just takes several chunks.
  chunkSize = size == 0 ? 16384
                        : std::min<uint64_t>((size + 8192) / 8192 * 8192,
                                             kMaxIoLength / 8192 * 8192);
  return StatusCode::Success;
}

StatusCode ReadChunks(File& file, uint64_t maxSize, ChunkList& list) {
  uint64_t chunkSize = 0;
  const StatusCode status = WholeFileChunk(file, maxSize, chunkSize);
  if (status != StatusCode::Success) return status;
  for (;;) {
    // One spare byte, so that a chunk handed over as it is still ends in a zero.
    void* memory = Memory::Allocate(chunkSize + 1);
    if (!memory) NV_RETURN_TRACED(StatusCode::OutOfMemory);
    const int64_t count = file.Read(memory, chunkSize, true);
    if (count <= 0) {
      Memory::Free(memory);
      if (count < 0) NV_RETURN_TRACED(StatusCode::ExternalFailure);
      return StatusCode::Success;
    }
    list.chunks.push_back({memory, static_cast<uint64_t>(count)});
    list.total += static_cast<uint64_t>(count);
    if (list.total > maxSize) NV_RETURN_TRACED(StatusCode::TooBig);
  }
}

using DirectoryId = std::pair<dev_t, ino_t>;

// The copy fallback of a move: follows symbolic links in the source, refuses to loop.
StatusCode CopyTree(const std::string& source, const std::string& destination, bool overwrite,
                    std::set<DirectoryId>& ancestors) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (!S_ISDIR(st.st_mode)) return File::Copy(source, destination, overwrite);

  const DirectoryId id{st.st_dev, st.st_ino};
  if (!ancestors.insert(id).second) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, ELOOP);
  if (mkdir(destination.c_str(), st.st_mode & 0777) != 0) {
    const int error = errno;
    struct stat existing;
    if (!(error == EEXIST && overwrite && lstat(destination.c_str(), &existing) == 0 &&
          S_ISDIR(existing.st_mode)))
      NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  DIR* dir = opendir(source.c_str());
  if (!dir) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  StatusCode status = StatusCode::Success;
  while (status == StatusCode::Success) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      if (errno != 0) {
        SystemStatus::Set(errno);
        status = StatusCode::ExternalFailure;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    status = CopyTree(source + "/" + name, destination + "/" + name, overwrite, ancestors);
  }
  closedir(dir);
  ancestors.erase(id);
  return status;
}

}  // namespace

File::~File() { CloseDescriptor(fd_); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    CloseDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void File::Close() {
  CloseDescriptor(fd_);
  fd_ = -1;
}

StatusCode File::Open(const std::string& path, bool create, bool truncate, int flags,
                      mode_t mode, bool seekToEnd) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);

  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
    NV_RETURN_TRACED(StatusCode::InvalidType);

  // Opened non-blocking and checked again on the descriptor: a path swapped for a FIFO after
  // the check above must not hang the open.
  int openFlags = flags | O_CLOEXEC | O_NONBLOCK;
  if (truncate) openFlags |= O_TRUNC;
  if (create) openFlags |= O_CREAT;
  const int fd = open(path.c_str(), openFlags, mode);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);

  if (fstat(fd, &st) != 0) {
    const int error = errno;
    close(fd);
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    close(fd);
    NV_RETURN_TRACED(StatusCode::InvalidType);
  }
  if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = errno;
    close(fd);
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  if (seekToEnd && lseek(fd, 0, SEEK_END) < 0) {
    const int error = errno;
    close(fd);
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  CloseDescriptor(fd_);
  fd_ = fd;
  return StatusCode::Success;
}

StatusCode File::OpenRead(const std::string& path, int flags) {
  return Open(path, false, false, flags, 0, false);
}

StatusCode File::OpenWrite(const std::string& path, int flags, bool seekToEnd, mode_t mode) {
  return Open(path, true, false, flags | O_NOFOLLOW, mode, seekToEnd);
}

StatusCode File::Attach(int fd) {
  if (fd < 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (fd != fd_) CloseDescriptor(fd_);
  fd_ = fd;
  return StatusCode::Success;
}

StatusCode File::GetSize(uint64_t& size) const {
  if (fd_ < 0) NV_RETURN_TRACED(StatusCode::InvalidState);
  struct stat st;
  if (fstat(fd_, &st) != 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
  size = static_cast<uint64_t>(st.st_size);
  return StatusCode::Success;
}

StatusCode File::Seek(int64_t offset, int whence, uint64_t* position) {
  if (fd_ < 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const off_t result = lseek(fd_, offset, whence);
  if (result < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (position) *position = static_cast<uint64_t>(result);
  return StatusCode::Success;
}

int64_t File::Read(void* buffer, uint64_t length, bool fully) {
  if (!buffer || length > kMaxIoLength) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return -1;
  }
  if (fd_ < 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return -1;
  }
  return Transfer(fd_, buffer, length, fully, [](int fd, void* at, size_t n) {
    return read(fd, at, n);
  });
}

int64_t File::Write(const void* data, uint64_t length, bool fully) {
  if (!data || length > kMaxIoLength) {
    SystemStatus::Set(EINVAL);
    NV_TRACE_SYSTEM(StatusCode::InvalidParameter);
    return -1;
  }
  if (fd_ < 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return -1;
  }
  return Transfer(fd_, const_cast<void*>(data), length, fully, [](int fd, void* at, size_t n) {
    return write(fd, at, n);
  });
}

StatusCode File::ReadFile(const std::string& path, Buffer& buffer, bool addZero,
                          uint64_t maxSize) {
  File file;
  const StatusCode status = file.OpenRead(path, O_RDONLY);
  if (status != StatusCode::Success) return status;
  return PlatformFile::ReadAll(file, buffer, addZero, maxSize);
}

StatusCode File::ReadFileRaw(const std::string& path, Buffer& buffer, uint64_t maxSize) {
  return ReadFile(path, buffer, false, maxSize);
}

StatusCode File::ReadFileAlloc(const std::string& path, void*& block, uint64_t& size,
                               bool addZero, uint64_t maxSize) {
  if (block) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  File file;
  const StatusCode status = file.OpenRead(path, O_RDONLY);
  if (status != StatusCode::Success) return status;
  return PlatformFile::ReadAllAlloc(file, block, size, addZero, maxSize);
}

StatusCode File::WriteFile(const std::string& path, const Buffer& buffer) {
  return WriteFile(path, buffer.GetData(), buffer.GetSize());
}

StatusCode File::WriteFile(const std::string& path, const void* data, uint64_t length) {
  if (path.empty() || (!data && length > 0)) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (Exists(path)) NV_RETURN_TRACED(StatusCode::AlreadyExists);

  File file;
  StatusCode status = file.OpenWrite(path, O_WRONLY | O_EXCL, false, 0666);
  if (status != StatusCode::Success) {
    if (SystemStatus::Get() == EEXIST) NV_RETURN_TRACED(StatusCode::AlreadyExists);
    return status;
  }
  static const uint8_t kNothing = 0;
  if (file.WriteAll(length ? data : &kNothing, length) != static_cast<int64_t>(length)) {
    // A half-written file would make every retry fail with AlreadyExists.
    file.Close();
    unlink(path.c_str());
    NV_RETURN_TRACED(StatusCode::IoError);
  }
  return StatusCode::Success;
}

StatusCode File::Move(const std::string& source, const std::string& destination,
                      bool overwrite) {
  NV_LOG(LogInfo, "Renaming %s => %s", source.c_str(), destination.c_str());
  if (source.empty() || destination.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);

  struct stat from, to;
  if (stat(source.c_str(), &from) == 0 && stat(destination.c_str(), &to) == 0 &&
      from.st_dev == to.st_dev && from.st_ino == to.st_ino)
    return StatusCode::Success;
  if (!overwrite && Exists(destination)) NV_RETURN_TRACED(StatusCode::AlreadyExists);

  if (RenameInto(source, destination, overwrite) == 0) return StatusCode::Success;
  if (errno == EEXIST && !overwrite) NV_RETURN_TRACED(StatusCode::AlreadyExists);

  std::set<DirectoryId> ancestors;
  if (CopyTree(source, destination, overwrite, ancestors) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  PlatformFile::RemoveTree(source);
  return StatusCode::Success;
}

StatusCode File::Copy(const std::string& source, const std::string& destination,
                      bool overwrite) {
  if (source.empty() || destination.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);

  struct stat existing;
  if (lstat(destination.c_str(), &existing) == 0) {
    if (!overwrite) NV_RETURN_TRACED(StatusCode::AlreadyExists);
    // A file is replaced by the rename at the end, so a failed copy keeps it.
    if (S_ISDIR(existing.st_mode) && rmdir(destination.c_str()) != 0)
      NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  }

  struct stat st;
  if (stat(source.c_str(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);

  File in;
  StatusCode status = in.OpenRead(source, O_RDONLY);
  if (status != StatusCode::Success) return status;
  uint64_t size = 0;
  status = in.GetSize(size);
  if (status != StatusCode::Success) return status;

  const std::string temporary = SiblingTemporaryName(destination);
  File out;
  status = out.OpenWrite(temporary, O_WRONLY | O_EXCL, false, st.st_mode & 0777);
  if (status != StatusCode::Success) return status;

  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kCopyChunk]());
  uint64_t copied = 0;
  while (copied < size && status == StatusCode::Success) {
    const uint64_t want = std::min<uint64_t>(kCopyChunk, size - copied);
    const int64_t count = in.Read(buffer.get(), want, false);
    if (count <= 0) {
      status = StatusCode::ReadFileFailed;
    } else if (out.WriteAll(buffer.get(), static_cast<uint64_t>(count)) != count) {
      status = StatusCode::FileWriteFailed;
    } else {
      copied += static_cast<uint64_t>(count);
    }
  }
  out.Close();
  if (status == StatusCode::Success && RenameInto(temporary, destination, overwrite) != 0) {
    const int error = errno;
    SystemStatus::Set(error);
    status = error == EEXIST ? StatusCode::AlreadyExists : StatusCode::ExternalFailure;
  }
  if (status != StatusCode::Success) {
    unlink(temporary.c_str());
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode File::Remove(const std::string& path) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  // lstat: a link whose target is gone is still removed, not reported missing forever.
  if (!Exists(path)) NV_RETURN_TRACED(StatusCode::NotFound);
  NV_LOG(LogDebug, "Removing [%s]", path.c_str());
  if (unlink(path.c_str()) != 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  return StatusCode::Success;
}

StatusCode File::RemoveDirectory(const std::string& path) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (rmdir(path.c_str()) != 0) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  return StatusCode::Success;
}

StatusCode File::CreateDirectory(const std::string& path, mode_t mode) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (mkdir(path.c_str(), mode) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  return StatusCode::Success;
}

namespace PlatformFile {

StatusCode ReadAll(File& file, Buffer& buffer, bool addZero, uint64_t maxSize) {
  if (!file.IsOpen() || maxSize == 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  uint64_t chunkSize = 0;
  const StatusCode status = WholeFileChunk(file, maxSize, chunkSize);
  if (status != StatusCode::Success) return status;

  // Read straight into a new buffer that replaces the caller's only on success: one pass of
  // page faults and no joining copy, which matters for large files.
  Buffer result;
  result.sensitive = buffer.sensitive;
  uint64_t total = 0;
  for (;;) {
    result.Resize(total + chunkSize);
    const int64_t count = file.Read(result.GetData() + total, chunkSize, true);
    if (count < 0) NV_RETURN_TRACED(StatusCode::ExternalFailure);
    total += static_cast<uint64_t>(count);
    result.Resize(total);
    if (total > maxSize) NV_RETURN_TRACED(StatusCode::TooBig);
    if (count == 0) break;
  }
  if (addZero) result.Resize(total + 1);
  buffer = std::move(result);
  return StatusCode::Success;
}

StatusCode ReadAllAlloc(File& file, void*& block, uint64_t& size, bool addZero,
                        uint64_t maxSize) {
  if (!file.IsOpen() || block) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  ChunkList list;
  const StatusCode status = ReadChunks(file, maxSize, list);
  if (status != StatusCode::Success) return status;

  const uint64_t handedSize = list.total + (addZero ? 1 : 0);
  if (list.chunks.size() == 1) {
    block = list.chunks.front().memory;
    list.chunks.clear();
  } else if (handedSize > 0) {
    // Also an empty file read with the terminating zero: its size of 1 comes with a block.
    block = Memory::Allocate(list.total + 1);
    if (!block) NV_RETURN_TRACED(StatusCode::OutOfMemory);
    list.CopyTo(static_cast<uint8_t*>(block));
  }
  size = handedSize;
  return StatusCode::Success;
}

StatusCode RemoveTree(const std::string& path) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  tRemoveTreeError = 0;
  const int result = nftw(path.c_str(), RemoveVisited, kRemoveTreeDescriptors,
                          FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  if (result != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, result < 0 ? errno : tRemoveTreeError);
  return StatusCode::Success;
}

StatusCode RestrictToOwner(const std::string& path) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidInput);
  if (chmod(path.c_str(), 0600) != 0) NV_RETURN_SYSTEM(StatusCode::NotPermitted, errno);
  return StatusCode::Success;
}

}  // namespace PlatformFile
