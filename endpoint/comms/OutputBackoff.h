#pragma once

#include <cstdint>
#include <string>

#include "Mutex.h"

namespace Comms {

// The one backoff of every output client: each failure doubles the wait, from 1,757 ms at the
// first to one hour from the twelfth on.
class OutputBackoff {
 public:
  static constexpr uint64_t kBaseDelayMs = 3600000;
  static constexpr uint64_t kSteps = 12;

  static uint64_t DelayFor(uint64_t failures);

  // One more failure at nowMs; gives the new deadline.
  uint64_t Fail(uint64_t nowMs);
  // True when a deadline was set.
  bool Cancel();
  // The remaining wait; 0 outside a backoff. A deadline equal to now still counts.
  bool InBackoff(uint64_t nowMs, uint64_t& remainingMs);
  // Remembers the key; true when it differs from the one before, which also cancels the
  // backoff. previousWasSet says whether there was a key before.
  bool ChangeKey(const std::string& key, bool& previousWasSet);

  uint64_t Failures();
  uint64_t Deadline();

 private:
  Mutex lock_;
  uint64_t deadline_ = 0;
  uint64_t failures_ = 0;
  std::string lastKey_;
};

}  // namespace Comms
