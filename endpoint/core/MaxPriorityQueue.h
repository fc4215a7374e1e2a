#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "MaxQueue.h"

namespace Mantice {

// The bounded queue over a binary heap: every pop hands out the element that ranks first under
// Before (a stateless comparison: Before()(a, b) is true when a ranks before b).
template <class T, class Before>
class MaxPriorityQueue : public AbstractMaxQueue<T> {
 public:
  explicit MaxPriorityQueue(uint64_t maximum) : AbstractMaxQueue<T>(maximum) {}
  ~MaxPriorityQueue() override { this->CloseAndClear(); }

 protected:
  // Releases the elements in ranking order.
  void ClearUnlocked() override {
    while (!heap_.empty()) PopFrontUnlocked();
  }
  uint64_t SizeUnlocked() override { return heap_.size(); }
  void MoveAllToUnlocked(AbstractMaxQueue<T>& target) override {
    while (!heap_.empty()) {
      target.Push(heap_.front());
      PopFrontUnlocked();
    }
  }
  void PushUnlocked(const T& element) override {
    heap_.push_back(element);
    SiftUp(heap_.size() - 1);
  }
  T& FrontUnlocked() override { return heap_.front(); }
  void PopFrontUnlocked() override {
    const size_t n = heap_.size();
    if (n == 0) return;
    if (n == 1) {
      heap_.pop_back();
      return;
    }
    T placed = std::move(heap_[n - 1]);
    heap_[n - 1] = std::move(heap_[0]);
    const size_t limit = n - 1;
    size_t hole = 0;
    while (2 * hole + 2 < limit) {
      size_t child = 2 * hole + 2;
      if (Before()(heap_[child - 1], heap_[child])) --child;
      heap_[hole] = std::move(heap_[child]);
      hole = child;
    }
    if (2 * hole + 2 == limit) {
      heap_[hole] = std::move(heap_[2 * hole + 1]);
      hole = 2 * hole + 1;
    }
    heap_[hole] = std::move(placed);
    SiftUp(hole);
    heap_.pop_back();
  }

 private:
  // An element never passes a parent that it does not strictly outrank.
  void SiftUp(size_t hole) {
    T moving = std::move(heap_[hole]);
    while (hole > 0 && Before()(moving, heap_[(hole - 1) / 2])) {
      heap_[hole] = std::move(heap_[(hole - 1) / 2]);
      hole = (hole - 1) / 2;
    }
    heap_[hole] = std::move(moving);
  }

  std::vector<T> heap_;
};

}  // namespace Mantice
