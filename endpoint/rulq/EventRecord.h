#pragma once

#include <cstdint>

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

}  // namespace RulqLib
