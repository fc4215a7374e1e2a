#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Error.h"

namespace trovex {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Cancellation and deadline of one call. Ending a context ends every context derived from it.
class Context : public std::enable_shared_from_this<Context> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Never ends.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  static ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

  // "context canceled" after Cancel, "context deadline exceeded" after the deadline, else none.
  Error Err();
  bool Done() { return static_cast<bool>(Err()); }
  void Cancel();
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // Derived contexts it still holds a reference to, ended ones not yet dropped included.
  size_t HeldChildren();

  // Waits for the duration or until the context ends; the context's error when it ended first.
  Error WaitFor(std::chrono::nanoseconds duration);

  Context() = default;

 private:
  void End(const Error& error);

  std::mutex mutex_;
  std::condition_variable changed_;
  Error err_;
  std::optional<TimePoint> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
};

}  // namespace trovex
