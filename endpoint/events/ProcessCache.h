#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "Event.h"
#include "Mutex.h"

// The process cache's entry: a process event with the cache's bookkeeping.
class ProcessCacheEntry : public ProcessEvent {
 public:
  ProcessCacheEntry() : ProcessEvent(true) {}
  // Monotonic milliseconds after which an exited entry is no longer returned.
  std::atomic<uint64_t> ExpiryMs{0};
};

// One tier: a recency list, most recently used first, indexed by pid.
struct ProcessCacheTier {
  using Item = std::pair<uint32_t, std::shared_ptr<ProcessCacheEntry>>;

  Mutex TierMutex;
  std::list<Item> Recency;
  std::unordered_map<uint32_t, std::list<Item>::iterator> Index;
  uint64_t Hits = 0;
  uint64_t Misses = 0;

  // With TierMutex held: counts the lookup and moves a hit to the front.
  std::shared_ptr<ProcessCacheEntry> LookUp(uint32_t pid);
};

class ProcessCache {
 public:
  // Found in the live tier, or with exited set in the exited tier before its expiry; else
  // RequestedProcessWasNotFound with the caller's pointer untouched.
  StatusCode FindByPid(uint32_t pid, std::shared_ptr<ProcessCacheEntry>& out, bool exited);

  void AddLive(uint32_t pid, std::shared_ptr<ProcessCacheEntry> entry);
  // Moves a live entry into the exited tier, expiring after the retention; false when the pid
  // has no live entry.
  bool Retire(uint32_t pid, uint64_t retentionSeconds);

  // Drops exited entries past their expiry and retires the live entries whose process is gone,
  // as an exit event would; logs the counts.
  void PruneOrphans();

  // How long PruneOrphans keeps the entries it retires.
  uint64_t RetentionSeconds = 30;

  // The process-wide cache.
  static ProcessCache& Global();

  ProcessCacheTier Live;
  ProcessCacheTier Exited;
};

// The Cron job of the process-wide cache's pruning; the context is not used.
void PruneProcessCacheJob(void* context);
