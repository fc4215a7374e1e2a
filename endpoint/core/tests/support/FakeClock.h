#pragma once

#include <time.h>

#include <cstdint>

// Replaces the agent's clocks while it lives. Each clock reads the nanoseconds set for it;
// a failing clock answers -1 with EINVAL.
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Set(clockid_t clock, uint64_t ns);
  void Advance(clockid_t clock, uint64_t ns);
  void Fail(clockid_t clock, bool fail);
  uint64_t Get(clockid_t clock) const;
};
