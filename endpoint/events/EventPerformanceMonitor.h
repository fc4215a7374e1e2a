#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Mutex.h"
#include "Stopwatch.h"

// The stopwatches of one event: from creation to the hand-over to the event queue, and from
// creation to the end of its processing.
class EventPerformanceMonitor {
 public:
  EventPerformanceMonitor(uint32_t eventType, std::string executable);
  static std::shared_ptr<EventPerformanceMonitor> Create(uint32_t eventType,
                                                         std::string executable);

  void StopEventTimer();
  // The executable the times are booked under.
  void SetName(std::string executable);
  std::string GetName() const;
  // Stops both stopwatches once.
  void Finish();
  bool IsFinished() const;
  uint64_t EventTimeUs() const;
  uint64_t TotalTimeUs() const;

 private:
  mutable PlainMutex lock_;
  [[maybe_unused]] uint32_t eventType_;
  std::string executable_;
  Stopwatch eventTimer_;
  Stopwatch totalTimer_;
  bool finished_ = false;
};
