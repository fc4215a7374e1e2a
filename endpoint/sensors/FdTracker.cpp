#include "FdTracker.h"

#include "DescriptorCaches.h"
#include "EventSources.h"

namespace FdTracker {

namespace {

std::string Resolve(DescriptorCaches::DescriptorCache& cache, int32_t dirFd,
                    const std::string& path, bool noRootPrefix) {
  if (path.empty()) return path;
  if (path[0] != '/') {
    std::string base;
    cache.Get(dirFd, base);
    if (base.empty()) return path;
    return base.back() == '/' ? base + path : base + "/" + path;
  }
  if (noRootPrefix) return path;
  std::string root;
  cache.Get(DescriptorCaches::kRootDirectory, root);
  return root + path;
}

}  // namespace

void TrackPath(int32_t pid, int32_t fd, int32_t dirFd, const std::string& path,
               bool noRootPrefix) {
  DescriptorCaches& caches = EventSources::Instance().descriptors;
  ScopedLock hold(caches.mutex);
  std::shared_ptr<DescriptorCaches::DescriptorCache> cache = caches.CacheOf(pid);
  DescriptorCaches::StoreEntry(*cache, fd, Resolve(*cache, dirFd, path, noRootPrefix));
}

std::string GetPath(int32_t pid, int32_t fd, const std::string& path) {
  DescriptorCaches& caches = EventSources::Instance().descriptors;
  ScopedLock hold(caches.mutex);
  std::shared_ptr<DescriptorCaches::DescriptorCache> cache = caches.CacheOf(pid);
  if (!path.empty()) return Resolve(*cache, fd, path, false);
  std::string found;
  cache->Get(fd, found);
  return found;
}

}  // namespace FdTracker
