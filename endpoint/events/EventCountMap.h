#pragma once

#include <cstdint>
#include <map>

#include "RwLock.h"

// Event counters of one process, or of every process folded into one noisy-process record.
// eventCount holds the process's own events and all its descendants'; descendantEventCount
// only the descendants'.
class EventCountMap {
 public:
  EventCountMap() = default;
  // A fresh lock, and the source's counters taken under its read lock.
  EventCountMap(const EventCountMap& source);
  EventCountMap& operator=(const EventCountMap&) = delete;

  // One event of the given type, counted for its own process (ownEvent) or an ancestor.
  void Count(int32_t type, bool ownEvent);
  // Adds the source's counters to these, both locks held together without risking a deadlock
  // against a merge the other way round.
  void Merge(const EventCountMap& source);

  uint64_t EventCount() const;
  uint64_t DescendantEventCount() const;
  std::map<int32_t, uint64_t> Counts() const;

  // Guards the three counters below; taken for reading only by other users, and innermost.
  mutable RwLock lock;
  std::map<int32_t, uint64_t> counts;
  uint64_t descendantEventCount = 0;
  uint64_t eventCount = 0;
};
