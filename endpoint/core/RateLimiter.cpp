#include "RateLimiter.h"

#include "PlatformTime.h"

void RateLimiter::Configure(uint64_t capacity, uint64_t window_seconds) {
  WriteLocked locked(lock_);
  capacity_ = capacity;
  remaining_ = capacity;
  window_seconds_ = window_seconds;
  last_refill_ms_ = PlatformTime::GetMonotonicMs();
}

RateLimitResult RateLimiter::TryConsume(uint64_t units) {
  WriteLocked locked(lock_);
  const uint64_t now = PlatformTime::GetMonotonicMs();
  uint64_t window_ms = 0;
  if (__builtin_mul_overflow(window_seconds_, uint64_t{1000}, &window_ms)) window_ms = UINT64_MAX;
  if (now >= last_refill_ms_ && now - last_refill_ms_ > window_ms) {
    remaining_ = capacity_;
    last_refill_ms_ = now;
  }
  RateLimitResult result{window_seconds_, capacity_, 0, false};
  if (remaining_ >= units) {
    remaining_ -= units;
    result.remaining = remaining_;
    result.allowed = true;
  }
  return result;
}
