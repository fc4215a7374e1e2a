#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CountingCache.h"
#include "Event.h"
struct NetworkConnection;
#include "ProcessCacheEntry.h"

// Completes network events on the enrichment thread: category texts, the process context,
// the direction with source and destination oriented, and, for kprobe-mode events, the
// socket's accumulated event (local endpoint from /proc/net/tcp, inheritance by the
// disconnect, byte totals). Both socket tables are bounded: the least recently used entry
// leaves a full one. Used by one thread only.
class NetworkEventEnrich {
 public:
  static constexpr uint64_t kTableCapacity = 100000;
  static constexpr uint64_t kPruneIntervalNs = 60ull * 1000000000ull;

  using SocketEventCache = CountingCache<uint64_t, std::shared_ptr<NetworkEvent>>;
  using ConnectionKeyTable = CountingCache<std::string, uint32_t>;
  using TcpReader = std::function<StatusCode(std::vector<NetworkConnection>&)>;
  // Real-time nanoseconds since 1970.
  using Clock = std::function<uint64_t()>;

  explicit NetworkEventEnrich(uint64_t capacity = kTableCapacity);
  NetworkEventEnrich(const NetworkEventEnrich&) = delete;
  NetworkEventEnrich& operator=(const NetworkEventEnrich&) = delete;

  static NetworkEventEnrich& Global();

  // NotFound for a disconnect (or an event without socket id) of no known socket, InvalidType
  // for kprobe-mode opcodes other than 2, 12, 13 and 15 and for a disconnect the sources
  // track themselves, TheMessageIsIgnored for opcode 2 (remembered, never sent),
  // UnexpectedFailure for a null event or a local endpoint found while the remote side is
  // incomplete.
  StatusCode Enrich(const std::shared_ptr<NetworkEvent>& event,
                    const std::shared_ptr<ProcessCacheEntry>& entry);
  // eBPF-mode orientation: a connect keeps the local side as source; the disconnect of a
  // connection this host initiated is egress; everything else shows the remote side as source.
  void ApplyConnectionDirection(NetworkEvent& event);
  // At most once a minute: drops socket entries whose socket left the table and which are
  // older than the prune time; removes records of inode 0 from the records.
  void PruneSocketCache(uint64_t timestamp,
                        std::vector<NetworkConnection>& records);

  void SetTcpReader(TcpReader reader) { readTcp_ = std::move(reader); }
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  SocketEventCache& Sockets() { return sockets_; }
  ConnectionKeyTable& ConnectionKeys() { return keys_; }

 private:
  StatusCode FillLocalEndpoint(NetworkEvent& event, uint32_t opcode);

  SocketEventCache sockets_;
  ConnectionKeyTable keys_;
  bool hasNextPrune_ = false;
  uint64_t nextPruneNs_ = 0;
  TcpReader readTcp_;
  Clock clock_;
};
