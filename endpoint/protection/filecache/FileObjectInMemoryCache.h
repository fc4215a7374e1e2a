#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CountingCache.h"
#include "FileObject.h"
#include "Mutex.h"

// File objects by path, most recently used kept, so that every stage of the agent asking about
// one file shares its digests. The swap lock guards only which table is current: a miss builds
// its object (a stat) unlocked, and of two threads that race for one path the later adopts the
// object the earlier inserted.
class FileObjectInMemoryCache {
 public:
  using Factory = std::function<std::shared_ptr<FileObject>(const std::string& path, int descriptor)>;

  static constexpr uint64_t kDefaultCapacity = 5000;

  // Without a table until the first Reset: Get then answers InvalidState.
  FileObjectInMemoryCache();
  explicit FileObjectInMemoryCache(uint64_t capacity);
  // The process-wide cache whose objects keep their digests in cache.db.
  static FileObjectInMemoryCache& Global();

  // InvalidFile when the path cannot be stat'ed (unless skipCheck), InvalidState without a table.
  StatusCode Get(const std::string& path, std::shared_ptr<FileObject>& out, bool skipCheck = false,
                 int descriptor = -1);
  // The cached object, or a plain one when the cache cannot give one; null for a path that
  // cannot be stat'ed (unless skipCheck: for a caller that has just stat'ed it).
  std::shared_ptr<FileObject> GetOrPlain(const std::string& path, int descriptor = -1,
                                         bool skipCheck = false);
  // A new empty table of that capacity (at least 1), unless the current one has that capacity.
  void Reset(uint64_t capacity);

  // Builds the objects of misses; by default cached file objects.
  void SetFactory(Factory factory);
  uint64_t Capacity();
  uint64_t Size();
  int64_t Hits();
  int64_t Misses();

 private:
  using Table = CountingCache<std::string, std::shared_ptr<FileObject>>;
  std::shared_ptr<Table> CurrentTable(Factory* factory);

  PlainMutex swap_;
  std::shared_ptr<Table> table_;
  Factory factory_;
};
