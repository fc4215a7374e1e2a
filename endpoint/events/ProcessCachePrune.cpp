#include <utility>

#include "Log.h"
#include "PlatformProcesses.h"
#include "PlatformTime.h"
#include "ProcessCache.h"

void ProcessCache::SetPidLister(PidLister lister) {
  ScopedLock locked(listerMutex_);
  lister_ = std::move(lister);
}

void ProcessCache::ExpireRetired(uint64_t now) {
  for (uint32_t pid : retired_entries.Keys()) {
    std::shared_ptr<ProcessCacheEntry> entry;
    if (!retired_entries.Get(pid, entry) || entry->retired_expiry_ms.load() > now) continue;
    bool failed = false;
    if (entry->HasUniquePid()) {
      const StatusCode status = tree.Remove(entry->GetUniquePid());
      if (status != StatusCode::Success) {
        NV_TRACE_SET(status);
        failed = true;
      }
    }
    if (!retired_entries.Erase(pid)) {
      NV_TRACE_CLEANUP(StatusCode::NotFound);
      failed = true;
    }
    if (failed) NV_LOG(LogTrace, "Failed to remove item with pid [%d] from retired cache", pid);
  }
}

void ProcessCache::RemoveOrphanedNodes(uint64_t start) {
  std::vector<ProcessTree::Orphan> candidates;
  bool capped = false;
  tree.CollectOrphans(orphanCandidateLimit_, candidates, capped);
  uint32_t removed = 0;
  for (const ProcessTree::Orphan& candidate : candidates) {
    std::shared_ptr<ProcessCacheEntry> entry;
    if (live_entries.Get(candidate.pid, entry) && entry->GetUniquePid() == candidate.entityId) {
      continue;
    }
    entry.reset();
    if (retired_entries.Get(candidate.pid, entry) &&
        entry->GetUniquePid() == candidate.entityId) {
      continue;
    }
    if (tree.Remove(candidate.entityId) == StatusCode::Success) ++removed;
  }
  if (removed > 0) {
    NV_LOG(LogInfo,
           "Removed [%u] orphaned process tree node(s) in [%llu] ms ([%u] candidates%s); tree "
           "size now [%llu]",
           removed, static_cast<unsigned long long>(PlatformTime::GetMonotonicMs() - start),
           static_cast<unsigned>(candidates.size()), capped ? ", capped" : "",
           static_cast<unsigned long long>(node_count.load()));
  }
}

void ProcessCache::PruneOrphans() {
  const uint64_t start = PlatformTime::GetMonotonicMs();
  // /proc is listed before the lock is taken, so the enrichment thread is not held up by the
  // file system. Entries inserted from here on are younger than the listing and stay.
  const uint64_t listedAfter = insertions_.load();
  std::unordered_set<uint32_t> running;
  StatusCode listed;
  {
    ScopedLock locked(listerMutex_);
    listed = lister_ ? lister_(running) : PlatformProcesses::ListPids(running);
  }

  WriteLocked locked(lock_);
  const uint64_t lockedAt = PlatformTime::GetMonotonicUs();
  if (creation_hooks.empty()) {
    ExpireRetired(start);
    RemoveOrphanedNodes(start);
  }
  if (listed != StatusCode::Success) {
    NV_LOG(LogTrace, "unable to gather active pids, cannot check for missed termination events");
    NV_TRACE_CLEANUP(StatusCode::RequestedProcessWasNotFound);
  } else {
    for (uint32_t pid : live_entries.Keys()) {
      std::shared_ptr<ProcessCacheEntry> entry;
      if (!live_entries.Get(pid, entry) || entry->insertedAt_ > listedAfter) continue;
      if (running.count(static_cast<uint32_t>(entry->GetPid())) == 0) Terminate(pid, entry);
    }
  }
  lastPruneLockUs_.store(PlatformTime::GetMonotonicUs() - lockedAt);
}

void PruneProcessCacheJob(void*) { ProcessCache::Global().PruneOrphans(); }
