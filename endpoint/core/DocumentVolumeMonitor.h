#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "Mutex.h"

// Documents sent and suppressed, with their bytes, per document kind and, where the producer
// names one, per operation within the kind.
class DocumentVolumeMonitor {
 public:
  enum Kind : uint32_t {
    FileEvents = 1,
    RegistryEvents = 2,
    NetworkEvents = 3,
    ProcessEvents = 4,
    LibraryEvents = 5,
    VolumeDeviceEvents = 6,
    DnsEvents = 7,
    SecurityEvents = 8,
    Alerts = 9,
    DiagnosticAlerts = 10,
    ApiEvents = 11,
  };
  static constexpr uint32_t kKindCount = 11;

  struct Counts {
    uint64_t sent = 0;
    uint64_t sentBytes = 0;
    uint64_t suppressed = 0;
    uint64_t suppressedBytes = 0;
    bool operator==(const Counts&) const = default;
  };

  static DocumentVolumeMonitor& Global();
  // "file_events" and so on; nullptr for a kind outside 1 to 11.
  static const char* KindName(uint32_t kind);

  // One document of the kind, and of its source when one is named; a kind outside 1 to 11 is
  // not counted. An alert or diagnostic alert of a manifest type other than "stable" is also
  // counted for the staged roll-out.
  void Count(uint32_t kind, uint64_t bytes, bool suppressed, const std::string& source,
             const std::string& manifestType);

  // Where the staged roll-out's alert counts go (diagnostic: a diagnostic alert; sent: not held
  // back); empty, they go nowhere.
  using RolloutCounter = std::function<void(bool diagnostic, bool sent)>;
  void SetRolloutCounter(RolloutCounter counter);

  struct KindCounts {
    Counts counts;
    // By source name, in byte-wise order.
    std::map<std::string, Counts> sources;
  };
  // Kinds 1 to 11 with their sources, all read under one hold of the lock.
  std::map<uint32_t, KindCounts> Snapshot() const;

  Counts Get(uint32_t kind) const;
  Counts Get(uint32_t kind, const std::string& name) const;
  void Reset();

 private:
  mutable PlainMutex lock_;
  Counts kinds_[kKindCount + 1];
  std::map<std::pair<uint32_t, std::string>, Counts> named_;
  RolloutCounter rollout_;
};
