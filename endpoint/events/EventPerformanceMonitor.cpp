#include "EventPerformanceMonitor.h"

EventPerformanceMonitor::EventPerformanceMonitor(uint32_t eventType, std::string executable)
    : eventType_(eventType), executable_(std::move(executable)) {
  eventTimer_.Start();
  totalTimer_.Start();
}

std::shared_ptr<EventPerformanceMonitor> EventPerformanceMonitor::Create(uint32_t eventType,
                                                                         std::string executable) {
  return std::make_shared<EventPerformanceMonitor>(eventType, std::move(executable));
}

void EventPerformanceMonitor::StopEventTimer() {
  ScopedLock locked(lock_);
  eventTimer_.Stop();
}

void EventPerformanceMonitor::SetName(std::string executable) {
  ScopedLock locked(lock_);
  executable_ = std::move(executable);
}

std::string EventPerformanceMonitor::GetName() const {
  ScopedLock locked(lock_);
  return executable_;
}

void EventPerformanceMonitor::Finish() {
  ScopedLock locked(lock_);
  if (finished_) return;
  eventTimer_.Stop();
  totalTimer_.Stop();
  finished_ = true;
}

bool EventPerformanceMonitor::IsFinished() const {
  ScopedLock locked(lock_);
  return finished_;
}

uint64_t EventPerformanceMonitor::EventTimeUs() const {
  ScopedLock locked(lock_);
  return eventTimer_.ElapsedUs();
}

uint64_t EventPerformanceMonitor::TotalTimeUs() const {
  ScopedLock locked(lock_);
  return totalTimer_.ElapsedUs();
}
