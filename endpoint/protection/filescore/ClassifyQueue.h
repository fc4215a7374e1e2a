#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "FileScoreEvent.h"
#include "MaxQueue.h"

// The events waiting for the classify thread: higher priority first, then the older event.
class ClassifyQueue : public Mantice::AbstractMaxQueue<std::shared_ptr<FileScoreEvent>> {
 public:
  using EventPtr = std::shared_ptr<FileScoreEvent>;

  explicit ClassifyQueue(uint64_t maximum) : AbstractMaxQueue(maximum) {}
  ~ClassifyQueue() override { CloseAndClear(); }

 protected:
  void ClearUnlocked() override { heap_.clear(); }
  uint64_t SizeUnlocked() override { return heap_.size(); }
  void MoveAllToUnlocked(AbstractMaxQueue& target) override {
    while (!heap_.empty()) {
      target.Push(FrontUnlocked());
      PopFrontUnlocked();
    }
  }
  void PushUnlocked(const EventPtr& element) override {
    heap_.push_back(element);
    std::push_heap(heap_.begin(), heap_.end(), &ServedLater);
  }
  EventPtr& FrontUnlocked() override { return heap_.front(); }
  void PopFrontUnlocked() override {
    std::pop_heap(heap_.begin(), heap_.end(), &ServedLater);
    heap_.pop_back();
  }
  bool Accept(const EventPtr& element) override { return element != nullptr; }

 private:
  static bool ServedLater(const EventPtr& a, const EventPtr& b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->Id() > b->Id();
  }

  std::vector<EventPtr> heap_;
};
