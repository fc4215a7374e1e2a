#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CountingCache.h"
#include "Mutex.h"

// Per process, the path behind each descriptor seen, plus two special entries; and per
// process, its mount namespace. The kprobe mode keeps them current; the scan of running
// processes seeds them and, for the other modes, empties them again.
class DescriptorCaches {
 public:
  static constexpr int32_t kWorkingDirectory = -100;  // AT_FDCWD
  static constexpr int32_t kRootDirectory = -200;
  static constexpr uint64_t kTableCapacity = 65536;
  static constexpr uint64_t kDescriptorCapacity = 8096;

  using DescriptorCache = CountingCache<int32_t, std::string>;

  DescriptorCaches();

  // Held for any sequence over more than one entry or cache; taken before a cache's own lock.
  Mutex mutex;
  CountingCache<int32_t, std::shared_ptr<DescriptorCache>> table;
  CountingCache<int32_t, uint64_t> mountNamespaces;
  uint64_t mountNamespaceCounter = 0;

  // The process's descriptor cache, made and stored when absent. Caller holds mutex.
  std::shared_ptr<DescriptorCache> CacheOf(int32_t pid);
  // Stores fd -> path; into a full cache only after refreshing the two special entries, so
  // the eviction takes an ordinary descriptor.
  static void StoreEntry(DescriptorCache& cache, int32_t fd, const std::string& path);
  // Records a real mount-namespace id and keeps the counter at least as large.
  void SetMountNamespace(int32_t pid, uint64_t id);
  // Empties table and namespace cache with their counters, and the counter.
  void Clear();
};
