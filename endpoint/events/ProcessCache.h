#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "CountingCache.h"
#include "ProcessCacheEntry.h"
#include "ProcessTree.h"
#include "RwLock.h"
#include "StatusCode.h"

namespace FilterLib {
class FilterList;
}
namespace Value {
class Map;
}

// The agent's memory of the host's processes: live entries by pid, entries of ended or
// replaced processes kept for a while by pid, and the tree of entity ids. Lock order: the
// cache lock first, then an entry's own lock, the tree's lock or one table's mutex; a table
// mutex is held only for its own operation. filters_lock is never taken with the cache lock.
class ProcessCache {
 public:
  using Table = CountingCache<uint32_t, std::shared_ptr<ProcessCacheEntry>>;
  // Run under the cache lock (write) for every new entry; result is ignored by the cache.
  using CreationHook = void (*)(const std::shared_ptr<ProcessCacheEntry>& entry,
                                const std::set<std::string>& entityIds, void* user, bool& result);
  // Run under the cache lock (write) for every terminated entry.
  using TerminationHook = void (*)(std::shared_ptr<ProcessCacheEntry> entry, void* user);
  // The pids of running processes; PruneOrphans lists them before it takes the lock.
  using PidLister = std::function<StatusCode(std::unordered_set<uint32_t>& pids)>;

  static constexpr uint64_t kTableCapacity = 100000;
  static constexpr uint32_t kRetiredLifetimeSeconds = 30;
  static constexpr size_t kOrphanCandidateLimit = 10000;
  // A busy host ends processes faster than the pruning job's period: retiring an entry also
  // drops the retired entries that are due, at most this often.
  static constexpr uint64_t kRetiredSweepMs = 5000;

  explicit ProcessCache(uint64_t liveCapacity = kTableCapacity,
                        uint64_t retiredCapacity = kTableCapacity,
                        uint32_t retiredLifetimeSeconds = kRetiredLifetimeSeconds,
                        size_t orphanCandidateLimit = kOrphanCandidateLimit);
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // The process-wide cache, empty until the first process event.
  static ProcessCache& Global();

  // The lock FindByPid's caller holds for reading, and the process-tree kill for writing.
  RwLock& Lock() { return lock_; }

  // --- lookups
  // Caller holds Lock() for reading. Counted lookup of the live table, then, with
  // includeRetired, of the retired table, whose entry answers until its expiry.
  // RequestedProcessWasNotFound leaves out alone.
  StatusCode FindByPid(uint32_t pid, std::shared_ptr<ProcessCacheEntry>& out,
                       bool includeRetired);
  // Whether the event's parent pid is live; uncounted. False without a parent pid.
  bool ContainsParentOf(const ProcessEvent& event);
  // Live entries most recent first, then, when asked, the retired ones.
  StatusCode SnapshotEntries(std::vector<std::shared_ptr<ProcessCacheEntry>>& out,
                             bool includeRetired);
  StatusCode GetPidByEntityId(const std::string& entityId, uint32_t& pid);
  // result: whether the process inherited one of the filter ids. NotFound when the pid's
  // entry is of another entity.
  StatusCode IsDescendantOf(uint32_t pid, const std::string& entityId,
                            const std::vector<std::string>& filterIds, bool& result);
  // Completes an alert's process section with entity_id and, with withAncestry, the list
  // Ext.ancestry; true when the section is complete.
  bool FillAlertProcess(Value::Map& section, bool withAncestry);

  // --- registration and maintenance
  // Registers a new entry: a live entry of the pid with another entity id is retired, one of
  // the same entity is replaced; an entry evicted from the full live table is retired.
  StatusCode Insert(const std::shared_ptr<ProcessCacheEntry>& entry);
  // Caller holds Lock() for writing. NotFound when the pid is not live.
  StatusCode Terminate(uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& entry);
  // Caller holds Lock() for writing. The entry answers lookups for the retired lifetime and is
  // dropped by a later retirement or pruning after it (not while a creation hook is registered).
  StatusCode Retire(uint32_t pid, const std::shared_ptr<ProcessCacheEntry>& entry);
  void RefreshRetiredExpiry();

  StatusCode RegisterCreationHook(const std::string& name, CreationHook hook, void* user);
  StatusCode RegisterTerminationHook(const std::string& name, TerminationHook hook, void* user);
  StatusCode UnregisterCreationHook(const std::string& name);
  StatusCode UnregisterTerminationHook(const std::string& name);
  bool HasTerminationHook(const std::string& name);

  // --- descendant filters and trust
  // Compiles one nested filter of a descendant operator; id is the SHA-256 of its JSON text.
  StatusCode AddDescendantFilter(const Value::Map& filter, std::string& id);
  // The ids of the descendant filters the document matches, in ascending id order, under the
  // filters lock for reading.
  void MatchDescendantFilters(const Value::Map& document, std::vector<std::string>& ids);
  bool HasDescendantFilters();
  // Marks every live entry with the ids of the descendant filters its document matches.
  void MarkDescendantMatches();
  // Sets or clears ProcessEvent::Trusted of every live entry from the trust lists.
  StatusCode RefreshTrust();

  // --- pruning, every 60 seconds on the Cron thread
  // Expires retired entries and orphaned tree nodes (not while a creation hook is registered)
  // and terminates live entries whose process has gone without a termination event.
  void PruneOrphans();
  // nullptr restores the /proc listing.
  void SetPidLister(PidLister lister);
  // How long the last PruneOrphans run held the cache lock for writing.
  uint64_t LastPruneLockMicroseconds() const { return lastPruneLockUs_.load(); }

  Table& LiveEntries() { return live_entries; }
  Table& RetiredEntries() { return retired_entries; }
  ProcessTree& Tree() { return tree; }

 private:
  template <class Hook>
  struct HookRecord {
    Hook hook;
    void* user;
  };

  void ExpireRetired(uint64_t now);
  void RemoveOrphanedNodes(uint64_t start, const std::vector<ProcessTree::Orphan>& candidates,
                           bool capped);
  // Marks one entry; returns false when its document could not be copied.
  bool MarkEntry(ProcessCacheEntry& entry);

  Table live_entries;
  Table retired_entries;
  const uint32_t retired_lifetime_s;
  const size_t orphanCandidateLimit_;
  ProcessTree tree;
  std::map<std::string, HookRecord<CreationHook>> creation_hooks;
  std::map<std::string, HookRecord<TerminationHook>> termination_hooks;
  std::map<std::string, std::shared_ptr<FilterLib::FilterList>> descendant_filters;
  RwLock lock_;
  RwLock filters_lock;

  // Insertion stamps, advanced under the cache lock (write).
  std::atomic<uint64_t> insertions_{0};
  Mutex listerMutex_;
  PidLister lister_;
  std::atomic<uint64_t> lastPruneLockUs_{0};
  // Under the cache lock (write).
  uint64_t nextRetiredSweepMs_ = 0;
};

// The Cron job of the process-wide cache's pruning; the context is not used.
void PruneProcessCacheJob(void* context);
