#include "ProcessCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Log.h"
#include "PlatformTime.h"

std::shared_ptr<ProcessCacheEntry> ProcessCacheTier::LookUp(uint32_t pid) {
  auto found = Index.find(pid);
  if (found == Index.end()) {
    ++Misses;
    return nullptr;
  }
  ++Hits;
  if (found->second != Recency.begin()) Recency.splice(Recency.begin(), Recency, found->second);
  return found->second->second;
}

StatusCode ProcessCache::FindByPid(uint32_t pid, std::shared_ptr<ProcessCacheEntry>& out,
                                   bool exited) {
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ScopedLock locked(Live.TierMutex);
    entry = Live.LookUp(pid);
  }
  if (entry) {
    out = std::move(entry);
    return StatusCode::Success;
  }
  if (!exited) return StatusCode::RequestedProcessWasNotFound;
  {
    ScopedLock locked(Exited.TierMutex);
    entry = Exited.LookUp(pid);
  }
  if (!entry || PlatformTime::GetMonotonicMs() >= entry->ExpiryMs.load()) {
    return StatusCode::RequestedProcessWasNotFound;
  }
  out = std::move(entry);
  return StatusCode::Success;
}

namespace {

void Insert(ProcessCacheTier& tier, uint32_t pid, std::shared_ptr<ProcessCacheEntry> entry) {
  ScopedLock locked(tier.TierMutex);
  auto found = tier.Index.find(pid);
  if (found != tier.Index.end()) {
    tier.Recency.erase(found->second);
    tier.Index.erase(found);
  }
  tier.Recency.emplace_front(pid, std::move(entry));
  tier.Index.emplace(pid, tier.Recency.begin());
}

std::shared_ptr<ProcessCacheEntry> Remove(ProcessCacheTier& tier, uint32_t pid) {
  ScopedLock locked(tier.TierMutex);
  auto found = tier.Index.find(pid);
  if (found == tier.Index.end()) return nullptr;
  std::shared_ptr<ProcessCacheEntry> entry = std::move(found->second->second);
  tier.Recency.erase(found->second);
  tier.Index.erase(found);
  return entry;
}

}  // namespace

void ProcessCache::AddLive(uint32_t pid, std::shared_ptr<ProcessCacheEntry> entry) {
  Insert(Live, pid, std::move(entry));
}

bool ProcessCache::Retire(uint32_t pid, uint64_t retentionSeconds) {
  std::shared_ptr<ProcessCacheEntry> entry = Remove(Live, pid);
  if (!entry) return false;
  entry->ExpiryMs.store(PlatformTime::GetMonotonicMs() + retentionSeconds * 1000u);
  Insert(Exited, pid, std::move(entry));
  return true;
}

namespace {

// A /proc entry that cannot be looked at for another reason than its absence still counts.
bool ProcessExists(uint32_t pid) {
  char path[32];
  snprintf(path, sizeof(path), "/proc/%u", pid);
  struct stat info;
  return stat(path, &info) == 0 || errno != ENOENT;
}

}  // namespace

void ProcessCache::PruneOrphans() {
  const uint64_t now = PlatformTime::GetMonotonicMs();
  uint32_t expired = 0;
  {
    ScopedLock locked(Exited.TierMutex);
    for (auto item = Exited.Recency.begin(); item != Exited.Recency.end();) {
      if (now < item->second->ExpiryMs.load()) {
        ++item;
        continue;
      }
      Exited.Index.erase(item->first);
      item = Exited.Recency.erase(item);
      ++expired;
    }
  }
  std::vector<uint32_t> pids;
  {
    ScopedLock locked(Live.TierMutex);
    pids.reserve(Live.Recency.size());
    for (const ProcessCacheTier::Item& item : Live.Recency) pids.push_back(item.first);
  }
  uint32_t orphaned = 0;
  for (uint32_t pid : pids) {
    if (!ProcessExists(pid) && Retire(pid, RetentionSeconds)) ++orphaned;
  }
  if (expired + orphaned > 0) {
    NV_LOG(LogInfo, "Pruned [%u] expired and [%u] orphaned process cache entries", expired,
           orphaned);
  }
}

ProcessCache& ProcessCache::Global() {
  static ProcessCache cache;
  return cache;
}

void PruneProcessCacheJob(void*) { ProcessCache::Global().PruneOrphans(); }
