#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "Condition.h"

namespace DocumentLogging {

// The body of "DocumentLoggingLimitThread": once a minute it measures the document log
// directory and, when the measurement disagrees with the output's over-limit flag, re-applies
// the policy, whose output step sets the flag. It never changes the flag itself.
class StoreLimitWatcher {
 public:
  StoreLimitWatcher(std::function<bool()> measure, const std::atomic<bool>& overLimit,
                    std::function<void()> reapply)
      : measure_(std::move(measure)), overLimit_(overLimit), reapply_(std::move(reapply)) {}

  // Returns when the event's stop flag is set.
  void Run();

  WaitEvent event;
  uint32_t waitMs = 60000;

 private:
  std::function<bool()> measure_;
  const std::atomic<bool>& overLimit_;
  std::function<void()> reapply_;
};

}  // namespace DocumentLogging
