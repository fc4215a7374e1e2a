#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CountingCache.h"
#include "Hash.h"
#include "Mutex.h"
#include "StartupTables.h"
#include "StatusCode.h"

// What a file object tells about its file: identity, stat data and the digests asked for (an
// empty text for a kind not computed).
struct FileInformation {
  bool filled = false;
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  std::string md5;
  std::string sha1;
  std::string sha256;
};

// One file by path with its digests, kept until the file changes: a different device, inode,
// size, modification or change time makes the next request hash the file again.
class FileObject {
 public:
  explicit FileObject(std::string path) : path_(std::move(path)) {}
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  // The digests of the options' Md5, Sha1 and Sha256 bits (FileHashOptions); other bits belong
  // to the hash request and are not looked at here.
  StatusCode GetInfoWithHashes(uint8_t options, FileInformation& info);
  // How many times the file was read for digests.
  uint64_t HashRuns() const;

 private:
  mutable Mutex mutex_;
  const std::string path_;
  FileInformation cached_;
  uint8_t computed_ = 0;
  uint64_t hashRuns_ = 0;
};

// File objects by path, most recently used kept.
class FileObjectInMemoryCache {
 public:
  static constexpr uint64_t kCapacity = 4096;
  explicit FileObjectInMemoryCache(uint64_t capacity = kCapacity);
  static FileObjectInMemoryCache& Global();

  // NotFound when the path has no object and create is false.
  StatusCode Get(const std::string& path, std::shared_ptr<FileObject>& out, bool create);

 private:
  Mutex mutex_;
  CountingCache<std::string, std::shared_ptr<FileObject>> objects_;
};
