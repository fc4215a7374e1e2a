#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "EventSink.h"
#include "support/LogCapture.h"
#include "PerfProcessEnrich.h"
#include "PipelineFixture.h"

namespace {

// The thread over the sink's own queue: events go in through SubmitEvent.
class ThreadTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    thread_ = std::make_unique<QueueThread>(QueueThread::Collaborators{
        &GetEventQueue(), &cache_, &network_, &files_, &callbacks_, &processAggregator_,
        &networkAggregator_, sender_.get(), [this] { return cpuLimit_.load(); },
        [this] { return uninstall_.load(); },
        [this](uint32_t microseconds) {
          EXPECT_EQ(microseconds, QueueThread::kThrottleUs);
          ++sleeps_;
        }});
    thread_->capturing.store(1);
  }
  void TearDown() override {
    thread_->StopThread();
    // Back to the state before the events component starts.
    GetEventQueue().Reset();
    PipelineTest::TearDown();
  }

  // Waits up to two seconds for the consumer to hold count documents.
  bool WaitForSent(size_t count) {
    for (int i = 0; i < 200 && SentCount() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return SentCount() >= count;
  }

  // Scan events of the pids 100, 101, ... as one queued backlog.
  void QueueScans(int first, int count) {
    for (int pid = first; pid < first + count; ++pid) SubmitEvent(Scan(pid, 1, "/bin/p" + std::to_string(pid)));
  }
  std::vector<std::string> SentNames() {
    std::vector<std::string> names;
    for (size_t i = 0; i < SentCount(); ++i) names.push_back(SentText(i, "process.name"));
    return names;
  }

  // Asks the thread to stop from inside the pipeline, at the given pid.
  static void StopAt(std::shared_ptr<::Event>* event, void* user) {
    auto* test = static_cast<ThreadTest*>(user);
    if ((*event)->GetPid() == test->stopPid_) test->thread_->stopping.store(1);
  }
  int32_t stopPid_ = -1;
};

TEST_F(ThreadTest, QueuedEventsReachTheConsumerInOrder) {
  AddCallback("b");
  AddCallback("a");
  ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
  EXPECT_EQ(GetEventQueue().MaxSize(), QueueThread::kQueueMaximum);
  QueueScans(100, 3);
  ASSERT_TRUE(WaitForSent(3));
  EXPECT_EQ(SentNames(), (std::vector<std::string>{"p100", "p101", "p102"}));
  EXPECT_EQ(Seen(), (std::vector<std::string>{"a:100", "b:100", "a:101", "b:101", "a:102", "b:102"}));
}

TEST_F(ThreadTest, AnEmptyQueueCostsAWaitPerCycleAndTheThrottleASleep) {
  cpuLimit_.store(false);
  ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(thread_->StopThread(), StatusCode::Success);
  // One sleep per cycle, a cycle is at least the 200 ms wait.
  EXPECT_GE(sleeps_.load(), 1);
  EXPECT_LE(sleeps_.load(), 4);
  EXPECT_EQ(SentCount(), 0u);

  sleeps_.store(0);
  cpuLimit_.store(true);
  ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(thread_->StopThread(), StatusCode::Success);
  EXPECT_EQ(sleeps_.load(), 0) << "no throttle inside the CPU-limit group";
}

// Refusals that happened while the thread was busy reach the log from its idle cycles, once.
TEST_F(ThreadTest, AnIdleCycleReportsTheRefusalsOfTheLastBurst) {
  DropCounter drops("Test queue", 1000);
  drops.Add(7);
  thread_->drops = &drops;
  LogCapture log({LogWarning});
  ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
  for (int i = 0; i < 100 && log.Count("Test queue: 7 dropped in total") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  ASSERT_EQ(thread_->StopThread(), StatusCode::Success);
  EXPECT_EQ(log.Count("dropped in total"), 1u);
  EXPECT_EQ(log.Count("Test queue: 7 dropped in total (7 since the last report)"), 1u);
}

TEST_F(ThreadTest, AStopMidBatchKeepsTheRestForTheNextStart) {
  ASSERT_EQ(callbacks_.Register("stop", &StopAt, this), StatusCode::Success);
  stopPid_ = 101;
  // One backlog, so the thread takes all five in one batch.
  GetEventQueue().Reopen();
  GetEventQueue().SetMaxSize(QueueThread::kQueueMaximum);
  QueueScans(100, 5);
  ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
  ASSERT_TRUE(WaitForSent(2));
  for (int i = 0; i < 100 && thread_->GetThreadObject().GetState() == Thread::Running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(thread_->GetThreadObject().GetState(), Thread::Finished);
  EXPECT_EQ(SentNames(), (std::vector<std::string>{"p100", "p101"}));
  ASSERT_EQ(thread_->StopThread(), StatusCode::Success);

  // While stopped the sink refuses; the next start carries on where the batch stopped.
  SubmitEvent(Scan(900, 1, "/bin/refused"));
  stopPid_ = -1;
  ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
  QueueScans(105, 1);
  ASSERT_TRUE(WaitForSent(6));
  EXPECT_EQ(SentNames(),
            (std::vector<std::string>{"p100", "p101", "p102", "p103", "p104", "p105"}));
}

TEST_F(ThreadTest, AStoppedThreadStartsAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
    EXPECT_EQ(thread_->StartThread(), StatusCode::Success) << "a running thread is left alone";
    QueueScans(100 + round, 1);
    ASSERT_TRUE(WaitForSent(static_cast<size_t>(round) + 1));
    ASSERT_EQ(thread_->StopThread(), StatusCode::Success);
    EXPECT_EQ(thread_->GetThreadObject().GetState(), Thread::Created);
    EXPECT_EQ(thread_->capturing.load(), 0);
    thread_->capturing.store(1);
  }
  EXPECT_EQ(thread_->StopThread(), StatusCode::Success) << "stopping a stopped thread";
}

// A connection without its disconnect is held for the window. On a quiet host no later event
// flushes it, so the idle cycles must; a stop sends whatever is still held. The scan after each
// connection is sent at once, after the connection was offered.
TEST_F(ThreadTest, HeldConnectionsLeaveOnAnIdleCycleAndAtTheStop) {
  networkAggregator_.Configure(true);
  ASSERT_EQ(thread_->StartThread(), StatusCode::Success);
  QueueScans(100, 1);
  SubmitEvent(Connection(12, 100, "10.0.0.1", 40000, "10.0.0.2", 443));
  QueueScans(101, 1);
  ASSERT_TRUE(WaitForSent(2));
  EXPECT_EQ(SentNames(), (std::vector<std::string>{"p100", "p101"})) << "held for the window";
  const auto windowMs = EventAggregator::kWindowTicks / 10000;
  for (int i = 0; i < 100 && SentCount() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs / 50));
  ASSERT_EQ(SentCount(), 3u) << "still held two windows later with nothing else arriving";
  EXPECT_EQ(SentText(2, "destination.port"), "443");

  SubmitEvent(Connection(12, 100, "10.0.0.1", 40001, "10.0.0.2", 443));
  QueueScans(102, 1);
  ASSERT_TRUE(WaitForSent(4));
  ASSERT_EQ(thread_->StopThread(), StatusCode::Success);
  ASSERT_EQ(SentCount(), 5u);
  EXPECT_EQ(SentText(4, "source.port"), "40001");
  EXPECT_EQ(networkAggregator_.PendingGroupCount(), 0u);
}

TEST_F(ThreadTest, RunRefusesANullArgument) {
  EXPECT_EQ(QueueThread::Run(nullptr), StatusCode(StatusCode::InvalidParameter).value);
}

}  // namespace
