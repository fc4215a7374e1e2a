#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "StatusCode.h"

// A condition variable with its own mutex. Timed waits run on CLOCK_MONOTONIC, so a change of
// the wall clock never shortens or stretches them.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void Lock();
  void Unlock();

  // The caller holds the mutex for these.
  void Wait();
  // 0 when woken, Timeout when the time ran out, ExternalFailure when the clock cannot be read,
  // UnexpectedFailure on any other failure. 0 ms returns 0 at once, keeping the mutex.
  StatusCode TimedWait(uint32_t ms);

  void Signal();
  void Broadcast();

  // Shared by inlined lock steps of other classes.
  static void ReportLockFailure();
  static void ReportUnlockFailure();

  static timespec Deadline(const timespec& now, uint32_t ms);

 private:
  pthread_cond_t cond_;
  pthread_mutex_t mutex_;
  pthread_condattr_t attr_;
};

// A condition with a permanent stop flag and a one-shot signal flag: the wake-up and stop of
// every worker thread.
class WaitEvent {
 public:
  enum Result : uint8_t { TimedOut = 0, Signalled = 1, Stopped = 2 };

  WaitEvent() = default;
  WaitEvent(const WaitEvent&) = delete;
  WaitEvent& operator=(const WaitEvent&) = delete;

  // Stop wins over signal. One wait at most: a wake-up with neither flag set returns TimedOut
  // early. The signal flag is consumed whatever the result.
  uint8_t Wait(uint32_t ms);
  // 0 s polls the flags like Wait(0).
  uint8_t WaitSeconds(uint32_t seconds);

  void Signal();
  void SignalStop();
  // Clears both flags without waking anybody.
  void Reset();
  bool IsStopped() const { return stop_.load(std::memory_order_acquire); }
  // For waits elsewhere that poll whether to give up.
  const std::atomic<bool>* StopFlag() const { return &stop_; }

  // seconds * 1000, limited to the largest 32-bit count.
  static uint32_t SecondsToMs(uint32_t seconds);

 private:
  uint8_t ReadFlags() const;

  Condition condition_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> signal_{false};
};

// The service's main wait: setting its stop flag ends the service.
extern WaitEvent StopEvent;
