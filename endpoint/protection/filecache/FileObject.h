#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Buffer.h"
#include "FileSystem.h"
#include "RwLock.h"
#include "StartupTables.h"
#include "StatusCode.h"

// What a caller knows of the file version its event saw: the modification time alone, or the
// whole version (device, inode, size, modification and change time) from fstat of the event's
// descriptor, which is then also used to test a cached row.
struct ExpectedVersion {
  FileInfo::Time modified;
  bool whole = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  FileInfo::Time changed;
  FileInfo::Time observed;
  int descriptor = -1;

  static ExpectedVersion Modified(FileInfo::Time modified);
  // The descriptor stays the caller's and must stay open while the version is in use.
  static StatusCode FromDescriptor(int descriptor, ExpectedVersion& out);
  // The whole version of what path names now, by one stat: a caller about to refresh an object
  // of that path learns from it both that the path is reachable and whether it changed.
  static StatusCode FromPath(const std::string& path, ExpectedVersion& out);
};

// A file version: equal device, inode, size, modification and change time. Putting the
// modification time back after a write still changes the change time.
bool SameFileVersion(const FileInfo& a, const FileInfo& b);

// The agent's view of one file on disk: a metadata snapshot, refreshed on demand, and the
// digests of the snapshot's version, computed once per version.
class FileObject {
 public:
  // Takes the first snapshot through descriptor when it is 0 or more; never fails: a path that
  // cannot be reached keeps a zero snapshot.
  explicit FileObject(std::string path, int descriptor = -1);
  virtual ~FileObject() = default;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  virtual bool IsUnchanged(const ExpectedVersion* expected);
  // InvalidInput when all three texts are empty.
  virtual StatusCode SetHashes(const FileHashes& hashes);
  // Flags: FileHashOptions; bits other than the three digests request nothing.
  virtual StatusCode ComputeHashes(uint8_t flags, const std::shared_ptr<const Buffer>& content,
                                   const ExpectedVersion* expected);

  StatusCode Refresh(bool* changed, const ExpectedVersion* expected);
  // Fills out from the last snapshot even when the refresh fails, and reports that failure.
  StatusCode GetInfo(FileInfo& out);
  StatusCode GetInfoWithHashes(uint8_t flags, FileInfo& out, bool ignoreHashFailure = false,
                               std::shared_ptr<const Buffer> content = nullptr,
                               const ExpectedVersion* expected = nullptr);

  const std::string& Path() const { return path_; }
  // How many times digests were computed from the file or the caller's content.
  uint64_t HashRuns() const { return hashRuns_.load(); }

  // Set by the process enrichment on the objects it takes from the file-object cache.
  std::atomic<int32_t> mark{0};

 protected:
  void CopySnapshot(FileInfo& out);
  // Which of the requested digest bits the snapshot already holds with a text.
  uint8_t HeldDigests(uint8_t flags);
  // Fills the digests the snapshot holds empty or not at all.
  void FillMissingHashes(const FileHashes& hashes);

  RwLock lock_;
  FileInfo info_;

 private:
  const std::string path_;
  std::atomic<uint64_t> hashRuns_{0};
};
