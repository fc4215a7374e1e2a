#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataElement.h"

namespace RulqLib {

// What an event means for its process's life.
enum class ProcessLifecycle : int32_t {
  Created = 0,
  Forked = 1,
  Executed = 2,
  AlreadyRunning = 3,
  Terminated = 4,
  Other = 5,
};

// One event as the query engine reads it: the sorted element tree and the facts that are read
// without searching it. Shared and never changed, except cachedTreeBytes, written once.
struct EventRecord {
  uint64_t time = 0;      // 100-ns ticks since 1601-01-01
  uint64_t kindMask = 0;  // 1 << the event's type code
  DataElement root{DataElement::List};
  uint64_t pid = 0;
  uint64_t parentPid = 0;
  ProcessLifecycle lifecycle = ProcessLifecycle::Other;
  mutable uint64_t cachedTreeBytes = 0;  // heap bytes of root, measured once when retained
};

// Element paths, one name per level.
using ElementPaths = std::vector<std::vector<std::string>>;

// An event whose whole record is written only when some rule is to run on it.
class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // A record with the event's facts and every element at, above or below the given paths
  // (others may be missing); nullptr when there is none. Valid until the next call.
  virtual const EventRecord* Probe(const std::shared_ptr<const ElementPaths>& paths) = 0;
  // The whole record; nullptr when it cannot be written.
  virtual std::shared_ptr<const EventRecord> Full() = 0;
};

}  // namespace RulqLib
