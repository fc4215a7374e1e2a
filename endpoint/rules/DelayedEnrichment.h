#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "Condition.h"
#include "StatusCode.h"
#include "Thread.h"

namespace Value {
class Map;
}

struct PendingAlert {
  uint64_t queuedAt = 0;
  std::shared_ptr<Value::Map> document;
};

// Alerts held until their process sections are complete. condition's mutex guards pending and
// stop; it is taken before any process-cache lock.
struct DelayedEnrichmentQueue {
  static constexpr size_t kCapacity = 500;
  static constexpr uint64_t kExpirySeconds = 10;

  Condition condition;
  std::deque<PendingAlert> pending;
  bool stop = false;
  Thread thread{"DelayedAlertEnrichment"};
  // Sent, and refused by the output, since the queue was made; under the mutex.
  uint64_t sent = 0;
  uint64_t refused = 0;
};

namespace DelayedEnrichment {

DelayedEnrichmentQueue& Global();

// Completes the alert's process sections from the process cache; true when "process" and
// "process.parent" are complete.
bool Enrich(const std::shared_ptr<Value::Map>& document);

// One pass over pending, the caller holding the mutex: sends what is ready, expired or over
// capacity; with final, every pending alert.
void Pass(DelayedEnrichmentQueue& queue, bool final);

intptr_t SenderThread(void* queue);

// Stops a running sender (its last pass sends every pending alert) and starts it again.
StatusCode Restart(DelayedEnrichmentQueue& queue);
// Stops the sender; what is still pending afterwards is dropped.
void Stop(DelayedEnrichmentQueue& queue);

}  // namespace DelayedEnrichment

namespace Alerts {
// The way file, memory and quarantine alerts reach the output.
void EnrichAndSend(const std::shared_ptr<Value::Map>& document);
void EnrichAndSend(DelayedEnrichmentQueue& queue, const std::shared_ptr<Value::Map>& document);
}  // namespace Alerts
