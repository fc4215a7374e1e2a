#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "CountingCache.h"
#include "Event.h"
#include "EventCountMap.h"
#include "Mutex.h"
#include "RwLock.h"

// A process as the process cache remembers it: the process event that created or last
// refreshed it, with the state other components keep per process. The cache reads only the
// event fields and retired_expiry_ms; each slot below is guarded by its own lock and belongs
// to its user. The entity id is Event::UniquePid, the pid Event::Pid.
class ProcessCacheEntry : public ProcessEvent {
 public:
  ProcessCacheEntry() : ProcessEvent(true) {}

  // Monotonic milliseconds after which a retired entry no longer answers; 0 while live.
  std::atomic<uint64_t> retired_expiry_ms{0};

  // Event statistics of the enrichment thread, which alone writes them.
  EventCountMap Statistics;

  // The TCP connection deduplication of this process: remembered connections by key, with
  // their source port or -1 once closed. Made on first use; ConnectionCacheLock guards the
  // pointer and serialises the decisions.
  Mutex ConnectionCacheLock;
  std::shared_ptr<CountingCache<std::string, int32_t>> ConnectionCache;

  // The document sender's uniqueness counts, one cache per uniqueness limit key, under
  // UniquenessLock.
  Mutex UniquenessLock;
  std::map<std::string, std::shared_ptr<CountingCache<std::string, uint64_t>>> UniquenessCaches;

  // The connection kinds that already scheduled a memory scan of this process, per direction,
  // under MemoryScanKeysLock.
  Mutex MemoryScanKeysLock;
  std::set<std::string> MemoryScanIngressKeys;
  std::set<std::string> MemoryScanEgressKeys;

 private:
  friend class ProcessCache;
  // Serialises read-modify-write of the descendant marks.
  Mutex marksMutex_;
  // The cache's insertion stamp, so pruning can tell entries inserted after its /proc listing.
  uint64_t insertedAt_ = 0;
};
