#pragma once

#include <cstdint>

// The cost of a Start and Stop pair in microseconds, measured once at start-up; every interval
// a Stopwatch measures is reduced by it.
extern uint64_t StopwatchOverhead;

// Durations on CLOCK_MONOTONIC. Belongs to one thread or to its owner's lock.
class Stopwatch {
 public:
  void Start();
  // Only the first Stop after a Start counts.
  void Stop();
  uint64_t ElapsedMs() const { return ElapsedUs() / 1000u; }
  uint64_t ElapsedUs() const;

 private:
  static constexpr uint8_t kRunning = 2;

  uint64_t start_ = 0;
  uint64_t stop_ = 0;
  uint64_t elapsed_ = 0;
  uint8_t state_ = 0;
};

// Running statistics of a repeated timed section, in nanoseconds. The caller sets start from
// PlatformTime::GetMonotonicNs when the section begins.
struct TimingStats {
  uint64_t start = 0;
  uint64_t total = 0;
  uint64_t minimum = 0;  // 0: no sample yet
  uint64_t maximum = 0;
  uint64_t count = 0;

  void Stop();
};
