#include "QueueThread.h"

#include "CallbackRegistry.h"
#include "EventSink.h"

#include <vector>

namespace QueueThread {

namespace {

constexpr uint64_t kBatch = 256;

// A batch per wake-up keeps the queue's lock out of the way of the sink.
intptr_t Run(void*) {
  EventQueueType& queue = GetEventQueue();
  std::vector<std::shared_ptr<Event>> batch;
  while (queue.WaitPopMany(batch, kBatch)) {
    for (std::shared_ptr<Event>& event : batch) {
      CallbackRegistry::Instance().CallAll(&event);
      FinishPerformanceEntry(event);
      event.reset();
    }
    batch.clear();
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
