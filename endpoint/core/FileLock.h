#pragma once

#include <memory>
#include <string>

#include "File.h"
#include "RwLock.h"
#include "StatusCode.h"

// An advisory whole-file lock (flock) on a lock file, paired with an RwLock on the same side:
// serialises a set of files between processes and between threads. One thread at a time.
class FileLock {
 public:
  explicit FileLock(std::string path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Replaces what the holder had, unlocking it first.
  static void Open(std::unique_ptr<FileLock>& holder, const std::string& path);
  static void Release(std::unique_ptr<FileLock>& holder);

  // 0 with both locks held; on failure nothing is held. RequestedResourceIsAlreadyLocked when
  // this object holds its lock already, or when another holder does and wait is false.
  StatusCode Lock(bool exclusive, bool wait);
  void Unlock();

 private:
  const std::string path_;
  File file_;
  RwLock rwLock_;
};
