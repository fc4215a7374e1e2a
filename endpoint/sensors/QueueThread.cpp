#include "QueueThread.h"

#include "CallbackRegistry.h"
#include "EventSink.h"

namespace QueueThread {

namespace {

intptr_t Run(void*) {
  EventQueueType& queue = GetEventQueue();
  std::shared_ptr<Event> event;
  while (queue.WaitPop(event)) {
    CallbackRegistry::Instance().CallAll(&event);
    FinishPerformanceEntry(event);
    event.reset();
  }
  return 0;
}

}  // namespace

Thread& GetThread() {
  static Thread thread("EventsQueueThread");
  return thread;
}

StatusCode Start() { return GetThread().Start(&Run, nullptr); }

StatusCode Join() {
  Thread& thread = GetThread();
  const Thread::State state = thread.GetState();
  if (state != Thread::Running && state != Thread::Finished) return StatusCode::Success;
  thread.Join();
  return thread.Reset();
}

}  // namespace QueueThread
