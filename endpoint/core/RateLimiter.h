#pragma once

#include <cstdint>

#include "RwLock.h"

struct RateLimitResult {
  uint64_t window_seconds;
  uint64_t capacity;
  uint64_t remaining;  // 0 when refused
  bool allowed;
};

// A fixed-window allowance shared by threads: at most capacity units per window, all of it
// back once a window has passed.
class RateLimiter {
 public:
  RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Starts a fresh, full window.
  void Configure(uint64_t capacity, uint64_t window_seconds);
  // 0 units is a probe: always granted, it applies a due refill and reports what is left.
  RateLimitResult TryConsume(uint64_t units);

 private:
  RwLock lock_;
  uint64_t capacity_ = 0;
  uint64_t remaining_ = 0;
  uint64_t window_seconds_ = 0;
  uint64_t last_refill_ms_ = 0;
};
