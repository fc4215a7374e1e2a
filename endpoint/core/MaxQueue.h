#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "Condition.h"
#include "HeldWakeups.h"

namespace Mantice {

template <class T>
class Queue {
 public:
  virtual ~Queue() = default;
};

// The bounded, blocking FIFO between threads. A push into a full or closed queue is refused at
// once; consumers wait without limit, with a time-out, or poll, one element or a batch at a
// time. Every locked operation is written once here over six storage primitives.
template <class T>
class AbstractMaxQueue : public Queue<T>, public Wakeable {
 public:
  explicit AbstractMaxQueue(uint64_t maximum) : maximum_(maximum), initialMaximum_(maximum) {}
  AbstractMaxQueue(const AbstractMaxQueue&) = delete;
  AbstractMaxQueue& operator=(const AbstractMaxQueue&) = delete;

  virtual uint64_t Size() {
    Locked locked(condition_);
    return SizeUnlocked();
  }
  virtual uint64_t MaxSize() { return maximum_.load(std::memory_order_relaxed); }
  // Keeps what is queued, also beyond the new maximum; wakes nobody.
  void SetMaxSize(uint64_t maximum) {
    Locked locked(condition_);
    maximum_.store(maximum, std::memory_order_relaxed);
  }
  bool IsClosed() const { return closed_.load(std::memory_order_relaxed); }
  // Pushes under a HeldWakeups of the pushing thread then wake the consumer at its release.
  void TakeHeldWakeups(bool take) { heldWakeups_.store(take, std::memory_order_relaxed); }

  virtual void Clear() {
    Locked locked(condition_);
    ClearUnlocked();
  }
  // Empties, reopens and restores the initial maximum; wakes nobody.
  virtual void Reset() {
    {
      Locked locked(condition_);
      ClearUnlocked();
      closed_.store(false, std::memory_order_relaxed);
    }
    SetMaxSize(initialMaximum_);
  }
  // Opens a closed queue again with its initial maximum, keeping what it holds; wakes nobody.
  virtual void Reopen() {
    Locked locked(condition_);
    closed_.store(false, std::memory_order_relaxed);
    maximum_.store(initialMaximum_, std::memory_order_relaxed);
  }
  // Refuses pushes from now on and ends every wait; consumers still drain what is left unless
  // clear is true.
  virtual void Shutdown(bool clear) {
    Locked locked(condition_);
    closed_.store(true, std::memory_order_relaxed);
    if (clear) ClearUnlocked();
    condition_.Broadcast();
  }
  void Notify() override {
    Locked locked(condition_);
    condition_.Signal();
  }
  // Empties this queue into the target; what the target refuses is discarded.
  virtual void MoveAllTo(AbstractMaxQueue& target) {
    if (&target == this) return;
    Locked locked(condition_);
    MoveAllToUnlocked(target);
  }

  virtual bool Push(const T& element) {
    Locked locked(condition_);
    if (closed_.load(std::memory_order_relaxed) || !Accept(element) ||
        SizeUnlocked() >= maximum_.load(std::memory_order_relaxed)) {
      return false;
    }
    PushUnlocked(element);
    if (!heldWakeups_.load(std::memory_order_relaxed) || !HeldWakeups::Defer(*this))
      condition_.Signal();
    return true;
  }

  // False only when the queue is closed and empty.
  virtual bool WaitPop(T& out) {
    Locked locked(condition_);
    if (!WaitUntilNotEmpty()) return false;
    TakeFront(out);
    return true;
  }
  // Waits like WaitPop; n = 0 then takes nothing and returns false.
  virtual bool WaitPopMany(std::vector<T>& out, uint64_t n) {
    Locked locked(condition_);
    if (!WaitUntilNotEmpty() || n == 0) return false;
    return TakeMany(out, n);
  }
  virtual bool TryPop(T& out) {
    Locked locked(condition_);
    if (SizeUnlocked() == 0) return false;
    TakeFront(out);
    return true;
  }
  virtual bool TryPopMany(std::vector<T>& out, uint64_t n) {
    Locked locked(condition_);
    return TakeMany(out, n);
  }
  // One wait of at most ms: any wake-up that finds the queue empty ends the call.
  virtual bool TimedPop(uint32_t ms, T& out) {
    Locked locked(condition_);
    WaitOnceIfEmpty(ms);
    if (SizeUnlocked() == 0) return false;
    TakeFront(out);
    return true;
  }
  virtual bool TimedPopMany(uint32_t ms, std::vector<T>& out, uint64_t n) {
    Locked locked(condition_);
    WaitOnceIfEmpty(ms);
    return TakeMany(out, n);
  }

 protected:
  // The storage primitives, called with the lock held.
  virtual void ClearUnlocked() = 0;
  virtual uint64_t SizeUnlocked() = 0;
  virtual void MoveAllToUnlocked(AbstractMaxQueue& target) = 0;
  virtual void PushUnlocked(const T& element) = 0;
  virtual T& FrontUnlocked() = 0;
  virtual void PopFrontUnlocked() = 0;
  virtual bool Accept(const T&) { return true; }

  // For the destructor of a concrete queue, which alone can still reach the storage.
  void CloseAndClear() {
    Locked locked(condition_);
    closed_.store(true, std::memory_order_relaxed);
    ClearUnlocked();
    condition_.Broadcast();
  }

 private:
  class Locked {
   public:
    explicit Locked(Condition& condition) : condition_(condition) { condition_.Lock(); }
    ~Locked() { condition_.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    Condition& condition_;
  };

  bool WaitUntilNotEmpty() {
    while (SizeUnlocked() == 0) {
      if (closed_.load(std::memory_order_relaxed)) return false;
      condition_.Wait();
    }
    return true;
  }
  void WaitOnceIfEmpty(uint32_t ms) {
    if (ms != 0 && !closed_.load(std::memory_order_relaxed) && SizeUnlocked() == 0) {
      condition_.TimedWait(ms);
    }
  }
  void TakeFront(T& out) {
    out = FrontUnlocked();
    PopFrontUnlocked();
  }
  bool TakeMany(std::vector<T>& out, uint64_t n) {
    uint64_t taken = 0;
    while (taken < n && SizeUnlocked() != 0) {
      out.push_back(FrontUnlocked());
      PopFrontUnlocked();
      ++taken;
    }
    return taken != 0;
  }

  std::atomic<uint64_t> maximum_;
  const uint64_t initialMaximum_;
  Condition condition_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> heldWakeups_{false};
};

template <class T>
class MaxQueue : public AbstractMaxQueue<T> {
 public:
  explicit MaxQueue(uint64_t maximum) : AbstractMaxQueue<T>(maximum) {}
  ~MaxQueue() override { this->CloseAndClear(); }

 protected:
  void ClearUnlocked() override {
    while (!storage_.empty()) storage_.pop_front();
  }
  uint64_t SizeUnlocked() override { return storage_.size(); }
  void MoveAllToUnlocked(AbstractMaxQueue<T>& target) override {
    while (!storage_.empty()) {
      target.Push(storage_.front());
      storage_.pop_front();
    }
  }
  void PushUnlocked(const T& element) override { storage_.push_back(element); }
  T& FrontUnlocked() override { return storage_.front(); }
  void PopFrontUnlocked() override { storage_.pop_front(); }

 private:
  std::deque<T> storage_;
};

}  // namespace Mantice
