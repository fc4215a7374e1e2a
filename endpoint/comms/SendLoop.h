#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ClientIface.h"
#include "OutputState.h"

namespace Comms {

// "BulkConsumerThread": gathers batches from the output queue first and then from the replay
// queue, sends them through the current client under the shared backoff, and records the
// resume mark the client reports.
class SendLoop {
 public:
  explicit SendLoop(OutputState& state) : state_(state) {}

  // One pass; false once the stop flag of the wake event is set.
  bool Pass();
  // Passes until stopped; logs the total.
  void Run();

  void StartBackoff(const std::shared_ptr<ClientIface>& client, const std::string& reason);

  const std::string& LastId() const { return lastId_; }
  size_t Pending() const { return pending_.size(); }
  size_t Total() const { return total_; }

 private:
  bool ConnectionUsable(const std::shared_ptr<ClientIface>& client);
  bool CheckHosts(const std::shared_ptr<ClientIface>& client);
  bool Down(const std::shared_ptr<ClientIface>& client);
  void Gather(const BatchSettings& batch, size_t preferred);
  void Record();
  bool Stopped() const { return state_.replay.wake.IsStopped(); }

  OutputState& state_;
  std::shared_ptr<ClientIface> held_;
  DocumentList pending_;
  DocumentList sent_;
  std::string lastId_;
  std::string written_;
  size_t total_ = 0;
  // Monotonic ms when the output went down; 0 while it is not down.
  uint64_t downSinceMs_ = 0;
};

intptr_t BulkQueueConsumer(void* state);

}  // namespace Comms
