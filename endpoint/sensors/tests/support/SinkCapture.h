// Collects what reaches the sink of the event sources while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Event.h"
#include "EventSources.h"

class SinkCapture {
 public:
  SinkCapture() {
    Clear();
    previous_ = EventSources::Instance().sink;
    EventSources::Instance().sink = &Take;
  }
  ~SinkCapture() { EventSources::Instance().sink = previous_; }

  static std::vector<std::shared_ptr<Event>> Events() {
    std::lock_guard<std::mutex> hold(Lock());
    return Store();
  }
  static void Clear() {
    std::lock_guard<std::mutex> hold(Lock());
    Store().clear();
  }
  template <class T>
  static std::shared_ptr<T> Only() {
    auto events = Events();
    if (events.size() != 1) return nullptr;
    return std::dynamic_pointer_cast<T>(events[0]);
  }

 private:
  static void Take(const std::shared_ptr<Event>& event) {
    std::lock_guard<std::mutex> hold(Lock());
    Store().push_back(event);
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::shared_ptr<Event>>& Store() {
    static std::vector<std::shared_ptr<Event>> store;
    return store;
  }
  EventSinkFunction previous_;
};
