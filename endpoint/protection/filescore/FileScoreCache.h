#pragma once

#include <cstdint>
#include <string>

#include "CountingCache.h"
#include "FileSystem.h"
#include "RwLock.h"
#include "StatusCode.h"

// The version of a file a verdict was reached for, from fstat of the descriptor that was read:
// a rename over the path, another hard link or a write without a close-after-write event all
// change one of these.
struct ScoredFileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  FileInfo::Time modified;
  FileInfo::Time changed;
  // When the version was taken; not part of the version.
  FileInfo::Time observed;

  static StatusCode FromDescriptor(int descriptor, ScoredFileVersion& out);
  // The same, taken again for up to maxWaitMs while a change of the last moment may still share
  // the version's change time, so that its verdict can be kept across restarts.
  static StatusCode SettledFromDescriptor(int descriptor, uint32_t maxWaitMs, ScoredFileVersion& out);
  bool operator==(const ScoredFileVersion& other) const;
};

struct FileScoreMarks {
  bool cleanProduction = false;
  bool cleanDiagnostic = false;
  ScoredFileVersion version;
};

// Per path, which models found the judged version of the file clean, so that permission events
// for that unchanged version are allowed without another scan.
class FileScoreCache {
 public:
  static constexpr uint64_t kCapacity = 65536;

  explicit FileScoreCache(uint64_t capacity = kCapacity);
  static FileScoreCache& Global();

  // False when the path is not cached or was cached for another version.
  bool IsClean(const std::string& path, const ScoredFileVersion& version, FileScoreMarks& out);
  // InvalidInput for an empty path.
  StatusCode Remove(const std::string& path);
  // Marks only accumulate for one version; a new version starts from no marks.
  void Update(const std::string& path, const ScoredFileVersion& version, bool cleanProduction,
              bool cleanDiagnostic);
  void Reset();

  uint64_t Size() { return cache_.Size(); }
  int64_t Hits() { return cache_.Hits(); }
  int64_t Misses() { return cache_.Misses(); }

 private:
  RwLock lock_;
  CountingCache<std::string, FileScoreMarks> cache_;
};
