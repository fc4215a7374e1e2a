#include "ProcessCache.h"

#include <utility>

#include "Log.h"
#include "PlatformTime.h"

namespace {

template <class Map, class Hook>
StatusCode AddHook(Map& hooks, const std::string& name, Hook hook, void* user) {
  if (hook == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  if (!hooks.emplace(name, typename Map::mapped_type{hook, user}).second) {
    NV_TRACE_CLEANUP(StatusCode::AlreadyExists);
    return StatusCode::AlreadyExists;
  }
  return StatusCode::Success;
}

template <class Map>
StatusCode RemoveHook(Map& hooks, const std::string& name) {
  if (hooks.erase(name) == 0) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  return StatusCode::Success;
}

}  // namespace

ProcessCache::ProcessCache(uint64_t liveCapacity, uint64_t retiredCapacity,
                           uint32_t retiredLifetimeSeconds, size_t orphanCandidateLimit)
    : live_entries(liveCapacity, "ProcessCache"),
      retired_entries(retiredCapacity, "ProcessCache"),
      retired_lifetime_s(retiredLifetimeSeconds),
      orphanCandidateLimit_(orphanCandidateLimit) {}

ProcessCache& ProcessCache::Global() {
  // Never destroyed: Cron jobs and late event callbacks may still reach it during exit.
  static auto* cache = new ProcessCache();
  return *cache;
}

StatusCode ProcessCache::FindByPid(uint32_t pid, std::shared_ptr<ProcessCacheEntry>& out,
                                   bool includeRetired) {
  std::shared_ptr<ProcessCacheEntry> found;
  if (live_entries.Get(pid, found)) {
    out = std::move(found);
    return StatusCode::Success;
  }
  if (includeRetired && retired_entries.Get(pid, found) &&
      found->retired_expiry_ms.load() > PlatformTime::GetMonotonicMs()) {
    out = std::move(found);
    return StatusCode::Success;
  }
  NV_TRACE_CLEANUP(StatusCode::RequestedProcessWasNotFound);
  return StatusCode::RequestedProcessWasNotFound;
}

bool ProcessCache::ContainsParentOf(const ProcessEvent& event) {
  if (!event.HasParentPid()) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return false;
  }
  const uint32_t parentPid = event.GetParentPid();
  ReadLocked locked(lock_);
  return live_entries.Contains(parentPid);
}

StatusCode ProcessCache::SnapshotEntries(std::vector<std::shared_ptr<ProcessCacheEntry>>& out,
                                         bool includeRetired) {
  ReadLocked locked(lock_);
  out.reserve(out.size() + live_entries.Size() + (includeRetired ? retired_entries.Size() : 0));
  const auto append = [&out](uint32_t, const std::shared_ptr<ProcessCacheEntry>& entry) {
    out.push_back(entry);
  };
  live_entries.ForEach(append);
  if (includeRetired) retired_entries.ForEach(append);
  return StatusCode::Success;
}

StatusCode ProcessCache::GetPidByEntityId(const std::string& entityId, uint32_t& pid) {
  std::shared_ptr<ProcessTreeNode> node;
  const StatusCode status = tree.FindNode(entityId, node);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  pid = node->pid;
  return StatusCode::Success;
}

StatusCode ProcessCache::IsDescendantOf(uint32_t pid, const std::string& entityId,
                                        const std::vector<std::string>& filterIds,
                                        bool& result) {
  result = false;
  std::shared_ptr<ProcessCacheEntry> entry;
  {
    ReadLocked locked(lock_);
    const StatusCode status = FindByPid(pid, entry, true);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
  }
  if (!entry->HasUniquePid() || entry->GetUniquePid() != entityId) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  if (!entry->HasDescendentOfInherited()) return StatusCode::Success;
  for (const std::string& inherited : entry->GetDescendentOfInherited()) {
    for (const std::string& id : filterIds) {
      if (inherited == id) {
        result = true;
        return StatusCode::Success;
      }
    }
  }
  return StatusCode::Success;
}

StatusCode ProcessCache::Insert(const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!entry) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  if (!entry->HasUniquePid() || entry->GetUniquePid().empty() || !entry->HasPid()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  const std::string entityId = entry->GetUniquePid();
  const uint32_t pid = static_cast<uint32_t>(entry->GetPid());

  WriteLocked locked(lock_);
  std::shared_ptr<ProcessCacheEntry> older;
  if (live_entries.Get(pid, older)) {
    if (older->GetUniquePid() != entityId) Retire(pid, older);
    live_entries.Erase(pid);
  }
  StatusCode status = tree.Insert(entityId, entry);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  entry->insertedAt_ = insertions_.fetch_add(1) + 1;
  if (!creation_hooks.empty()) {
    std::set<std::string> entityIds;
    tree.GetEntityIds(pid, entityIds);
    for (const auto& [name, record] : creation_hooks) {
      bool ignored = false;
      record.hook(entry, entityIds, record.user, ignored);
    }
  }
  Table::Eviction evicted;
  status = live_entries.Put(pid, entry, &evicted);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  if (evicted.happened) Retire(evicted.key, evicted.value);
  return StatusCode::Success;
}

StatusCode ProcessCache::Terminate(uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!live_entries.Contains(pid)) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  live_entries.Erase(pid);
  for (const auto& [name, record] : termination_hooks) record.hook(entry, record.user);
  return Retire(pid, entry);
}

StatusCode ProcessCache::Retire(uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!entry) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  const uint64_t now = PlatformTime::GetMonotonicMs();
  if (creation_hooks.empty() && now >= nextRetiredSweepMs_) {
    ExpireRetired(now);
    nextRetiredSweepMs_ = now + kRetiredSweepMs;
  }
  entry->retired_expiry_ms.store(now + uint64_t{retired_lifetime_s} * 1000u);
  std::shared_ptr<ProcessCacheEntry> previous;
  if (retired_entries.Get(pid, previous) && previous != entry && previous->HasUniquePid() &&
      entry->HasUniquePid()) {
    const std::string previousId = previous->GetUniquePid();
    if (previousId != entry->GetUniquePid()) tree.Remove(previousId);
  }
  Table::Eviction evicted;
  const StatusCode status = retired_entries.Put(pid, entry, &evicted);
  if (evicted.happened && evicted.value->HasUniquePid()) {
    tree.Remove(evicted.value->GetUniquePid());
  }
  return status;
}

void ProcessCache::RefreshRetiredExpiry() {
  WriteLocked locked(lock_);
  for (uint32_t pid : retired_entries.Keys()) {
    std::shared_ptr<ProcessCacheEntry> entry;
    if (!retired_entries.Get(pid, entry) || !entry) {
      NV_LOG(LogDebug, "Failed to refresh expire time for a retired cache item");
      continue;
    }
    entry->retired_expiry_ms.store(PlatformTime::GetMonotonicMs() +
                                   uint64_t{retired_lifetime_s} * 1000u);
  }
}

StatusCode ProcessCache::RegisterCreationHook(const std::string& name, CreationHook hook,
                                              void* user) {
  WriteLocked locked(lock_);
  return AddHook(creation_hooks, name, hook, user);
}

StatusCode ProcessCache::RegisterTerminationHook(const std::string& name, TerminationHook hook,
                                                 void* user) {
  WriteLocked locked(lock_);
  return AddHook(termination_hooks, name, hook, user);
}

StatusCode ProcessCache::UnregisterCreationHook(const std::string& name) {
  WriteLocked locked(lock_);
  return RemoveHook(creation_hooks, name);
}

StatusCode ProcessCache::UnregisterTerminationHook(const std::string& name) {
  WriteLocked locked(lock_);
  return RemoveHook(termination_hooks, name);
}

bool ProcessCache::HasTerminationHook(const std::string& name) {
  ReadLocked locked(lock_);
  return termination_hooks.count(name) != 0;
}
