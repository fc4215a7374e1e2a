#include "EventCountMap.h"

#include <sched.h>

EventCountMap::EventCountMap(const EventCountMap& source) {
  ReadLocked locked(source.lock);
  counts = source.counts;
  descendantEventCount = source.descendantEventCount;
  eventCount = source.eventCount;
}

void EventCountMap::Count(int32_t type, bool ownEvent) {
  WriteLocked locked(lock);
  ++counts[type];
  ++eventCount;
  if (!ownEvent) ++descendantEventCount;
}

void EventCountMap::Merge(const EventCountMap& source) {
  if (&source == this) {
    const EventCountMap copy(source);
    Merge(copy);
    return;
  }
  // Take one side, try the other; on failure release, yield and start from the other side.
  for (bool destinationFirst = true;; destinationFirst = !destinationFirst) {
    if (destinationFirst) {
      lock.WriteLock();
      if (source.lock.TryReadLock()) break;
      lock.Unlock();
    } else {
      source.lock.ReadLock();
      if (lock.TryWriteLock()) break;
      source.lock.Unlock();
    }
    sched_yield();
  }
  for (const auto& [type, count] : source.counts) counts[type] += count;
  descendantEventCount += source.descendantEventCount;
  eventCount += source.eventCount;
  source.lock.Unlock();
  lock.Unlock();
}

uint64_t EventCountMap::EventCount() const {
  ReadLocked locked(lock);
  return eventCount;
}

uint64_t EventCountMap::DescendantEventCount() const {
  ReadLocked locked(lock);
  return descendantEventCount;
}

std::map<int32_t, uint64_t> EventCountMap::Counts() const {
  ReadLocked locked(lock);
  return counts;
}
