#pragma once

#include <cstdint>
#include <memory>

#include "CountingCache.h"
#include "PerfScratchEvents.h"

// The network watcher's events per kernel socket address. Take looks up and removes in one
// step under the table's lock, so a concurrent Put between the two cannot be lost.
class SocketTable : public CountingCache<uint64_t, std::shared_ptr<PerfNetworkEvent>> {
 public:
  static constexpr uint64_t kCapacity = 250;
  explicit SocketTable(const char* owner) : CountingCache(kCapacity, owner) {}

  std::shared_ptr<PerfNetworkEvent> GetEvent(uint64_t socket) {
    std::shared_ptr<PerfNetworkEvent> event;
    Get(socket, event);
    return event;
  }
  std::shared_ptr<PerfNetworkEvent> TakeEvent(uint64_t socket) {
    std::shared_ptr<PerfNetworkEvent> event;
    Take(socket, event);
    return event;
  }
};
