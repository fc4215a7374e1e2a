#include <gtest/gtest.h>

#include "Event.h"
#include "MemoryScanQueue.h"

namespace {

size_t Entries(ProcessQueue<Event>& queue) {
  queue.condition.Lock();
  const size_t count = queue.due_entries.size();
  queue.condition.Unlock();
  return count;
}

std::shared_ptr<Event> WithPid(int32_t pid) {
  auto event = MakeProcessEvent(false);
  event->SetPid(pid);
  return event;
}

TEST(ProcessOffer, DelayQueueTakesSeveralDueTimesPerPid) {
  ProcessQueue<Event> delay(true, 0);
  delay.Enqueue(MakeProcessEvent(false), 100);
  EXPECT_EQ(Entries(delay), 0u);
  auto event = WithPid(7);
  delay.Enqueue(event, 5000);
  delay.Enqueue(event, 120000);
  delay.Enqueue(event, 120000);
  EXPECT_EQ(Entries(delay), 2u);
  delay.Enqueue(WithPid(0), 1);
  delay.Enqueue(WithPid(-3), 1);
  EXPECT_EQ(Entries(delay), 4u);
}

TEST(ProcessOffer, ScanQueueKeepsTheFirstEntryOfAPidAndStopsAndFills) {
  ProcessQueue<Event> scan(false, 0);
  auto first = WithPid(9);
  scan.Enqueue(first, 10);
  scan.Enqueue(WithPid(9), 20);
  ASSERT_EQ(Entries(scan), 1u);
  EXPECT_EQ(scan.due_entries.begin()->second, first);
  EXPECT_EQ(scan.due_entries.begin()->first.due_ms, 10u);

  scan.limit = 2;
  scan.Enqueue(WithPid(10), 10);
  scan.Enqueue(WithPid(11), 10);
  EXPECT_EQ(Entries(scan), 2u);

  scan.condition.Lock();
  scan.stopped = true;
  scan.condition.Unlock();
  scan.limit = 100;
  scan.Enqueue(WithPid(12), 10);
  EXPECT_EQ(Entries(scan), 2u);
}

}  // namespace
