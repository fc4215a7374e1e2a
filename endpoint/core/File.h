#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "StatusCode.h"

class Buffer;

// The handle of one open file descriptor (-1: none). A successful open or attach closes the
// descriptor held before; a failed one leaves it in place. Used by one thread at a time.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  StatusCode Open(const std::string& path, bool create, bool truncate, int flags, mode_t mode,
                  bool seekToEnd);
  // The way to open an existing file, also for writing (flags carry the access mode).
  StatusCode OpenRead(const std::string& path, int flags);
  // Creates the file when missing; never truncates and never follows a final symbolic link.
  StatusCode OpenWrite(const std::string& path, int flags, bool seekToEnd, mode_t mode);
  StatusCode Attach(int fd);

  StatusCode GetSize(uint64_t& size) const;
  StatusCode Seek(int64_t offset, int whence, uint64_t* position = nullptr);

  // Byte counts, or -1 with the cause traced and kept in the thread's system status.
  int64_t Read(void* buffer, uint64_t length, bool fully);
  int64_t Write(const void* data, uint64_t length, bool fully);
  int64_t WriteAll(const void* data, uint64_t length) { return Write(data, length, true); }

  int Descriptor() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Closes the descriptor now and leaves the handle without one.
  void Close();

  // Whole-file reads refuse files above maxSize with TooBig, also when they grow past it.
  static StatusCode ReadFile(const std::string& path, Buffer& buffer, bool addZero,
                             uint64_t maxSize);
  static StatusCode ReadFileRaw(const std::string& path, Buffer& buffer, uint64_t maxSize);
  // The block comes from Memory::Allocate (block must be null on entry); the caller frees it.
  static StatusCode ReadFileAlloc(const std::string& path, void*& block, uint64_t& size,
                                  bool addZero, uint64_t maxSize);

  // Creates only: an existing path, a planted symbolic link included, gives AlreadyExists.
  static StatusCode WriteFile(const std::string& path, const Buffer& buffer);
  static StatusCode WriteFile(const std::string& path, const void* data, uint64_t length);
  static StatusCode Move(const std::string& source, const std::string& destination,
                         bool overwrite);
  static StatusCode Copy(const std::string& source, const std::string& destination,
                         bool overwrite);
  static StatusCode Remove(const std::string& path);
  static StatusCode RemoveDirectory(const std::string& path);
  static StatusCode CreateDirectory(const std::string& path, mode_t mode);

 private:
  int fd_ = -1;
};

namespace PlatformFile {

// Reads an open regular file from its current position to its end.
StatusCode ReadAll(File& file, Buffer& buffer, bool addZero, uint64_t maxSize);
StatusCode ReadAllAlloc(File& file, void*& block, uint64_t& size, bool addZero, uint64_t maxSize);

// Removes a tree depth first without following links or crossing into other file systems.
StatusCode RemoveTree(const std::string& path);
StatusCode RestrictToOwner(const std::string& path);

}  // namespace PlatformFile
