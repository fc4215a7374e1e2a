#pragma once

#include <cstdint>

#include "Mutex.h"

// A fixed-window allowance on a clock its owner passes in: at most the capacity per window,
// all of it back once more than a window has passed since the last refill.
class HourlyAllowance {
 public:
  HourlyAllowance(uint64_t capacity, uint64_t windowSeconds)
      : capacity_(capacity), remaining_(capacity), windowSeconds_(windowSeconds) {}
  HourlyAllowance(const HourlyAllowance&) = delete;
  HourlyAllowance& operator=(const HourlyAllowance&) = delete;

  // A fresh, full window from now.
  void Arm(uint64_t capacity, uint64_t windowSeconds, uint64_t nowMs);
  // Takes units when that many are left; false takes nothing.
  bool TryConsume(uint64_t units, uint64_t nowMs);
  // Whether anything is left, after a due refill.
  bool HasRemaining(uint64_t nowMs);
  // Takes up to units and answers how many were taken.
  uint64_t Charge(uint64_t units, uint64_t nowMs);
  uint64_t Remaining(uint64_t nowMs);
  uint64_t Capacity();

 private:
  void RefillIfDue(uint64_t nowMs);

  PlainMutex lock_;
  uint64_t capacity_;
  uint64_t remaining_;
  uint64_t windowSeconds_;
  uint64_t lastRefillMs_ = 0;
};
