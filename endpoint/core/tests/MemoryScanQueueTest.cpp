#include "MemoryScanQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct FakeEvent {
  bool hasPid;
  int32_t pid;
  bool HasPid() const { return hasPid; }
  int32_t GetPid() const { return pid; }
};

using Queue = ProcessQueue<FakeEvent>;

std::shared_ptr<FakeEvent> Process(int32_t pid) {
  return std::make_shared<FakeEvent>(FakeEvent{true, pid});
}

TEST(ProcessQueueTest, OneEntryPerProcessInTheScanQueue) {
  Queue scan(false, 0);
  scan.Enqueue(Process(10), 500);
  scan.Enqueue(Process(10), 100);
  scan.Enqueue(Process(11), 100);
  ASSERT_EQ(scan.due_entries.size(), 2u);
  EXPECT_EQ(scan.due_entries.begin()->first.pid, 11);
  EXPECT_EQ(scan.due_entries.rbegin()->first.due_ms, 500u);
}

TEST(ProcessQueueTest, PendingQueueKeepsEachDueTimeOnce) {
  Queue pending(true, 90000);
  const uint64_t now = 1000;
  for (uint64_t due : {now, now + 5000, now + 120000, now + 5000}) pending.Enqueue(Process(7), due);
  EXPECT_EQ(pending.due_entries.size(), 3u);
  EXPECT_EQ(pending.by_process.at(7).size(), 3u);
  uint64_t previous = 0;
  for (const auto& [key, event] : pending.due_entries) {
    EXPECT_GE(key.due_ms, previous);
    previous = key.due_ms;
    EXPECT_EQ(event->pid, 7);
  }
}

TEST(ProcessQueueTest, EntriesOrderByDueTimeThenPid) {
  Queue pending(true, 0);
  pending.Enqueue(Process(3), 20);
  pending.Enqueue(Process(2), 20);
  pending.Enqueue(Process(9), 10);
  std::vector<std::pair<uint64_t, int32_t>> order;
  for (const auto& [key, event] : pending.due_entries) order.emplace_back(key.due_ms, key.pid);
  EXPECT_EQ(order, (std::vector<std::pair<uint64_t, int32_t>>{{10, 9}, {20, 2}, {20, 3}}));
}

TEST(ProcessQueueTest, RefusedRequests) {
  Queue queue(true, 0);
  queue.Enqueue(std::make_shared<FakeEvent>(FakeEvent{false, 5}), 1);
  queue.Enqueue(nullptr, 1);
  EXPECT_TRUE(queue.due_entries.empty());

  queue.limit = 4096;
  for (int32_t pid = 0; pid < 4096; ++pid) queue.Enqueue(Process(pid), 1);
  EXPECT_EQ(queue.due_entries.size(), 4096u);
  queue.Enqueue(Process(5000), 1);
  EXPECT_EQ(queue.due_entries.size(), 4096u);
  EXPECT_EQ(queue.by_process.count(5000), 0u);
  queue.RemoveProcess(0);
  queue.Enqueue(Process(5000), 1);
  EXPECT_EQ(queue.by_process.count(5000), 1u);

  queue.stopped = true;
  queue.Enqueue(Process(6000), 1);
  EXPECT_EQ(queue.by_process.count(6000), 0u);
}

TEST(ProcessQueueTest, RemoveProcessForgetsEverythingAboutIt) {
  Queue queue(true, 90000);
  auto event = Process(4);
  std::weak_ptr<FakeEvent> watch = event;
  for (uint64_t due : {1u, 2u, 3u}) queue.Enqueue(event, due);
  queue.Enqueue(Process(5), 2);
  queue.last_scan[4] = 77;
  queue.last_scan[8] = 77;
  event.reset();

  queue.RemoveProcess(4);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(queue.by_process.count(4), 0u);
  ASSERT_EQ(queue.due_entries.size(), 1u);
  EXPECT_EQ(queue.due_entries.begin()->first.pid, 5);
  EXPECT_EQ(queue.last_scan.count(4), 0u);

  queue.RemoveProcess(8);  // only in last_scan
  EXPECT_EQ(queue.last_scan.count(8), 0u);
  queue.RemoveProcess(5);  // all that is left
  EXPECT_TRUE(queue.due_entries.empty());
  queue.RemoveProcess(99);
  EXPECT_TRUE(queue.by_process.empty());
}

TEST(ProcessQueueTest, InsertionWakesAWaitingDrainer) {
  Queue queue(true, 0);
  std::atomic<bool> woke{false};
  std::thread drainer([&] {
    queue.condition.Lock();
    while (queue.due_entries.empty()) {
      if (queue.condition.TimedWait(10000) == StatusCode::Timeout) break;
    }
    woke = !queue.due_entries.empty();
    queue.condition.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.Enqueue(Process(1), 1);
  drainer.join();
  EXPECT_TRUE(woke);
}

}  // namespace
