#include "ProcessCache.h"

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

void ProcessCache::Retire(uint32_t pid, uint64_t retentionSeconds) {
  std::shared_ptr<ProcessCacheEntry> entry = Remove(Live, pid);
  if (!entry) return;
  entry->ExpiryMs.store(PlatformTime::GetMonotonicMs() + retentionSeconds * 1000u);
  Insert(Exited, pid, std::move(entry));
}
