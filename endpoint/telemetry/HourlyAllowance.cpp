#include "HourlyAllowance.h"

#include <algorithm>

void HourlyAllowance::Arm(uint64_t capacity, uint64_t windowSeconds, uint64_t nowMs) {
  ScopedLock hold(lock_);
  capacity_ = remaining_ = capacity;
  windowSeconds_ = windowSeconds;
  lastRefillMs_ = nowMs;
}

void HourlyAllowance::RefillIfDue(uint64_t nowMs) {
  if (nowMs >= lastRefillMs_ && nowMs - lastRefillMs_ > windowSeconds_ * 1000) {
    remaining_ = capacity_;
    lastRefillMs_ = nowMs;
  }
}

bool HourlyAllowance::TryConsume(uint64_t units, uint64_t nowMs) {
  ScopedLock hold(lock_);
  RefillIfDue(nowMs);
  if (remaining_ < units) return false;
  remaining_ -= units;
  return true;
}

bool HourlyAllowance::HasRemaining(uint64_t nowMs) { return Remaining(nowMs) > 0; }

uint64_t HourlyAllowance::Charge(uint64_t units, uint64_t nowMs) {
  ScopedLock hold(lock_);
  RefillIfDue(nowMs);
  const uint64_t taken = std::min(units, remaining_);
  remaining_ -= taken;
  return taken;
}

uint64_t HourlyAllowance::Remaining(uint64_t nowMs) {
  ScopedLock hold(lock_);
  RefillIfDue(nowMs);
  return remaining_;
}

uint64_t HourlyAllowance::Capacity() {
  ScopedLock hold(lock_);
  return capacity_;
}
