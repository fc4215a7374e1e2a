#include "Clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace trovex {

namespace {

class SystemClock;

class SystemTimer : public Timer {
 public:
  SystemTimer(SystemClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  bool Stop() override;

 private:
  SystemClock* clock_;
  uint64_t id_;
};

// One thread serves every timer of the process; callbacks run on it one after another.
class SystemClock : public Clock {
 public:
  SystemClock() : thread_([this] { Run(); }) {}
  ~SystemClock() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  TimePoint Now() override { return std::chrono::system_clock::now(); }

  std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds duration,
                                   std::function<void()> fn) override {
    auto due = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = ++next_id_;
      pending_.emplace(id, Pending{due, std::move(fn)});
    }
    changed_.notify_all();
    return std::make_shared<SystemTimer>(this, id);
  }

  bool Cancel(uint64_t id) {
    std::lock_guard lock(mutex_);
    return pending_.erase(id) > 0;
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };

  void Run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      auto next = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (next == pending_.end() || it->second.due < next->second.due) next = it;
      }
      if (next == pending_.end()) {
        changed_.wait(lock);
        continue;
      }
      // A copy: the entry may be cancelled, and freed, while this waits.
      const auto due = next->second.due;
      if (due > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(next->second.fn);
      pending_.erase(next);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Pending> pending_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

bool SystemTimer::Stop() { return clock_->Cancel(id_); }

}  // namespace

std::shared_ptr<Clock> Clock::System() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

struct ManualClock::Entry : Timer {
  ManualClock* owner = nullptr;
  TimePoint due;
  uint64_t sequence = 0;
  std::function<void()> fn;
  bool done = false;

  bool Stop() override {
    std::lock_guard lock(owner->mutex_);
    if (done) return false;
    done = true;
    return true;
  }
};

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

std::shared_ptr<Timer> ManualClock::AfterFunc(std::chrono::nanoseconds duration,
                                              std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->owner = this;
  entry->fn = std::move(fn);
  std::lock_guard lock(mutex_);
  entry->due = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  entry->sequence = ++sequence_;
  entries_.push_back(entry);
  return entry;
}

void ManualClock::Advance(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  auto target = now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
  for (;;) {
    std::erase_if(entries_, [](const auto& e) { return e->done; });
    auto next = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
    });
    if (next == entries_.end() || (*next)->due > target) break;
    auto entry = *next;
    entry->done = true;
    now_ = std::max(now_, entry->due);
    lock.unlock();
    entry->fn();
    lock.lock();
  }
  now_ = target;
}

size_t ManualClock::PendingTimers() {
  std::lock_guard lock(mutex_);
  return std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done; });
}

}  // namespace trovex
