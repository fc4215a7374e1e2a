#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace symbolizer::ratelimit {

// Every limit-th call holds all callers for one second.
class RateLimiter {
 public:
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  explicit RateLimiter(uint32_t limit, Sleep sleep = nullptr);
  void Add();

 private:
  std::mutex mutex_;
  uint32_t count_ = 0;
  const uint32_t limit_;
  Sleep sleep_;
};

// The service's one limiter of bulk writes: 131072 documents.
RateLimiter& Writes();

}  // namespace symbolizer::ratelimit
