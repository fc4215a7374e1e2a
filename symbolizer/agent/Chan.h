#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace agent {

// A queue without room: Send returns only once a receiver has taken the value.
template <class T>
class Chan {
 public:
  void Send(T value) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !slot_; });
    slot_ = std::move(value);
    const uint64_t mine = ++sent_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return taken_ >= mine; });
  }

  T Receive() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot_.has_value(); });
    return TakeLocked();
  }

  // None when nothing was offered within the timeout.
  std::optional<T> Receive(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }

 private:
  T TakeLocked() {
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace agent
