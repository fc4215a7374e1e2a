#include "RateLimiter.h"

#include <thread>

namespace symbolizer::ratelimit {

RateLimiter::RateLimiter(uint32_t limit, Sleep sleep) : limit_(limit), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

void RateLimiter::Add() {
  std::lock_guard lock(mutex_);
  if (++count_ == limit_) {
    count_ = 0;
    sleep_(std::chrono::seconds(1));  // under the lock: every caller waits
  }
}

RateLimiter& Writes() {
  static RateLimiter limiter(131072);
  return limiter;
}

}  // namespace symbolizer::ratelimit
