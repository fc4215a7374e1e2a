#include "EventSink.h"

#include "EventPerformanceMonitor.h"
#include "FieldAccess.h"
#include "Log.h"
#include "PlatformTime.h"

namespace {

PlainMutex settingsLock;
uint32_t maxAncestryLength = 5;

}  // namespace

EventQueueType& GetEventQueue() {
  static EventQueueType queue(0);
  return queue;
}

DropCounter& EventQueueDrops() {
  static DropCounter* drops = new DropCounter("Event queue");
  return *drops;
}

void SetMaxAncestryLength(uint32_t length) {
  ScopedLock locked(settingsLock);
  maxAncestryLength = length;
}

uint32_t GetMaxAncestryLength() {
  ScopedLock locked(settingsLock);
  return maxAncestryLength;
}

void FinishPerformanceEntry(const std::shared_ptr<Event>& event) {
  FieldAccess::MonitorFacts facts;
  if (!event || !FieldAccess::TakePerformanceEntry(*event, facts) || !facts.monitor) return;
  facts.monitor->Finish();
}

void SubmitEvent(const std::shared_ptr<Event>& event) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  event->ApplyDefaults(false);
  std::shared_ptr<Event> queued = event;
  if (event->HasPerformanceEntry()) {
    if (std::shared_ptr<EventPerformanceMonitor> monitor = event->GetPerformanceEntry()) {
      monitor->StopEventTimer();
    }
  }
  if (GetEventQueue().Push(queued)) return;
  EventQueueDrops().Add();
  EventQueueDrops().Report(PlatformTime::GetMonotonicMs());
  FinishPerformanceEntry(queued);
}

void InheritProcessAncestry(const std::shared_ptr<ProcessEvent>& child,
                            const std::shared_ptr<ProcessEvent>& parent) {
  if (!child || !parent) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  const uint32_t maximum = GetMaxAncestryLength();
  if (!parent->HasUniquePid()) return;
  child->InsertProcessAncestry(0, parent->GetUniquePid());
  if (!parent->HasProcessAncestry()) return;
  const TextList inherited = parent->GetProcessAncestry();
  for (size_t k = 1; k < maximum && k - 1 < inherited.size(); ++k) {
    child->InsertProcessAncestry(k, inherited[k - 1]);
  }
}
