#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CountingCache.h"
#include "Mutex.h"
#include "RunningStats.h"
#include "RwLock.h"

class FileScoreCache;

// One recently written path: the intervals between its writes, in monotonic milliseconds.
struct WriteSuppressionEntry {
  RunningStats intervals;
  uint64_t lastWrite = 0;
  uint64_t expiry = 0;
  uint64_t suppressedCount = 0;
  RwLock lock;
};

struct WriteSuppressionParameters {
  uint64_t minimumWrites = 10;
  uint64_t maximumWrites = 500;
  uint64_t windowSeconds = 5;
  uint64_t maximumMeanMs = 500;
};

// Tells the close-after-write intake to drop the events of paths written often and quickly
// (logs, databases, build outputs). Times come from PlatformTime's monotonic clock.
class WriteSuppressionCache {
 public:
  static constexpr uint64_t kCapacity = 4096;

  explicit WriteSuppressionCache(uint64_t capacity = kCapacity);
  static WriteSuppressionCache& Global();

  void SetParameters(const WriteSuppressionParameters& parameters);
  WriteSuppressionParameters GetParameters();

  // Whether this write of path is to be suppressed; every call counts as a write.
  bool CheckAndTouch(const std::string& path);
  // Periodic job; context is the component's stopping flag (std::atomic<bool>).
  void PurgeExpired(void* context);
  // The purge's two steps: the paths whose expiry is before now, then the erasure of those
  // still expired, so that a path written in between stays. Answers how many were erased.
  std::vector<std::string> ExpiredPaths(uint64_t now);
  size_t EraseExpired(const std::vector<std::string>& paths, uint64_t now);
  // Empties this cache and the score cache given (when not null), counters included.
  void Reset(FileScoreCache* scores);

  uint64_t Size() { return cache_.Size(); }
  bool Contains(const std::string& path) { return cache_.Contains(path); }

 private:
  static void Touch(WriteSuppressionEntry& entry, bool suppressed, uint64_t windowSeconds);

  PlainMutex parametersLock_;
  WriteSuppressionParameters parameters_;
  CountingCache<std::string, std::shared_ptr<WriteSuppressionEntry>> cache_;
};
