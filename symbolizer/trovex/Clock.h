#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace trovex {

class Timer {
 public:
  virtual ~Timer() = default;
  // True when the timer had not fired yet; it then never fires.
  virtual bool Stop() = 0;
};

// Wall time and one-shot timers. The pools' resurrection and the discovery schedule run on it,
// so tests can step time instead of waiting for it.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Runs fn once, on a timer task, after the duration.
  virtual std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds duration,
                                           std::function<void()> fn) = 0;

  static std::shared_ptr<Clock> System();
};

// Time moves only through Advance, which runs the timers that fall due, in due order, on the
// calling thread.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));
  TimePoint Now() override;
  std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds duration,
                                   std::function<void()> fn) override;
  void Advance(std::chrono::nanoseconds duration);
  size_t PendingTimers();

 private:
  struct Entry;
  std::mutex mutex_;
  TimePoint now_;
  std::vector<std::shared_ptr<Entry>> entries_;
  uint64_t sequence_ = 0;
};

}  // namespace trovex
