#include "DescriptorCaches.h"

DescriptorCaches::DescriptorCaches()
    : table(kTableCapacity, "BpfWatcher"), mountNamespaces(kTableCapacity, "BpfWatcher") {}

std::shared_ptr<DescriptorCaches::DescriptorCache> DescriptorCaches::CacheOf(int32_t pid) {
  std::shared_ptr<DescriptorCache> cache;
  if (table.Get(pid, cache) && cache) return cache;
  cache = DescriptorCache::Create(kDescriptorCapacity, "BpfWatcher");
  table.Put(pid, cache);
  return cache;
}

void DescriptorCaches::StoreEntry(DescriptorCache& cache, int32_t fd, const std::string& path) {
  if (cache.Size() >= cache.Capacity() && fd != kWorkingDirectory && fd != kRootDirectory &&
      !cache.Contains(fd)) {
    for (int32_t special : {kWorkingDirectory, kRootDirectory}) {
      std::string kept;
      cache.Get(special, kept);
      cache.Put(special, kept);
    }
  }
  cache.Put(fd, path);
}

void DescriptorCaches::SetMountNamespace(int32_t pid, uint64_t id) {
  ScopedLock hold(mutex);
  mountNamespaces.Put(pid, id);
  if (id > mountNamespaceCounter) mountNamespaceCounter = id;
}

void DescriptorCaches::Clear() {
  ScopedLock hold(mutex);
  table.Clear();
  mountNamespaces.Clear();
  mountNamespaceCounter = 0;
}
