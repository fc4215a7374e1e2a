#pragma once

#include <cstdint>
#include <memory>

#include "CountingCache.h"

class Event;

// Events built at a system call's entry, parked under the thread id until its return probe
// takes them.
class PendingEventTable : public CountingCache<int32_t, std::shared_ptr<Event>> {
 public:
  static constexpr uint64_t kCapacity = 250;
  explicit PendingEventTable(const char* owner) : CountingCache(kCapacity, owner) {}

  // The parked event of the thread, removed in the same step; null when none.
  std::shared_ptr<Event> TakeEvent(int32_t tid) {
    std::shared_ptr<Event> event;
    Take(tid, event);
    return event;
  }
};
