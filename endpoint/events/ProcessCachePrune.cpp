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
  // One uncounted pass finds the due entries: counted lookups in recency order would turn the
  // table's order around and make its eviction drop the youngest entries first.
  std::vector<std::pair<uint32_t, std::shared_ptr<ProcessCacheEntry>>> due;
  retired_entries.ForEach([&](uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& entry) {
    if (entry->retired_expiry_ms.load() <= now) due.emplace_back(pid, entry);
  });
  for (const auto& [pid, entry] : due) {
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

void ProcessCache::RemoveOrphanedNodes(uint64_t start,
                                       const std::vector<ProcessTree::Orphan>& candidates,
                                       bool capped) {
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
  // /proc is listed and the orphan candidates are gathered before the cache lock is taken, so
  // the enrichment thread is not held up by the file system or the walk over every node.
  // Entries inserted from here on are younger than the listing and stay; a candidate is
  // checked against the tables again under the lock.
  std::vector<ProcessTree::Orphan> candidates;
  bool capped = false;
  tree.CollectOrphans(orphanCandidateLimit_, candidates, capped);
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
    RemoveOrphanedNodes(start, candidates, capped);
  }
  if (listed != StatusCode::Success) {
    NV_LOG(LogTrace, "unable to gather active pids, cannot check for missed termination events");
    NV_TRACE_CLEANUP(StatusCode::RequestedProcessWasNotFound);
  } else {
    // Uncounted, like the retired sweep, so the live table keeps its recency order.
    std::vector<std::pair<uint32_t, std::shared_ptr<ProcessCacheEntry>>> gone;
    live_entries.ForEach([&](uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& entry) {
      if (running.count(pid) == 0 && entry->insertedAt_ <= listedAfter) {
        gone.emplace_back(pid, entry);
      }
    });
    for (const auto& [pid, entry] : gone) {
      if (running.count(static_cast<uint32_t>(entry->GetPid())) == 0) Terminate(pid, entry);
    }
  }
  lastPruneLockUs_.store(PlatformTime::GetMonotonicUs() - lockedAt);
}

void PruneProcessCacheJob(void*) { ProcessCache::Global().PruneOrphans(); }
