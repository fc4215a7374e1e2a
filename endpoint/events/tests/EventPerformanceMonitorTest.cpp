#include "EventPerformanceMonitor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Condition.h"
#include "SystemImpactTable.h"
#include "support/FakeClock.h"

namespace {

constexpr uint64_t kUs = 1000;  // nanoseconds

class EventPerformanceMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    SystemImpact::Table::Instance().Clear();
    clock_.Set(CLOCK_MONOTONIC, 1000000 * kUs);
  }
  void TearDown() override { SystemImpact::Table::Instance().Clear(); }

  // The week of one slot of the executable's record; zeros when there is no record.
  static SystemImpact::DayPair Week(const std::string& name, size_t slot) {
    for (const auto& record : SystemImpact::Table::Instance().Records()) {
      if (record->Name() == name) return SystemImpact::WeekOf(record->Copy(), slot);
    }
    return {};
  }
  // Intervals are reduced by the stopwatch overhead: the tests keep half a millisecond of margin.
  void AdvanceUs(uint64_t us) { clock_.Advance(CLOCK_MONOTONIC, us * kUs); }

  FakeClock clock_;
};

TEST_F(EventPerformanceMonitorTest, QueueTimeIsIdleAndTheRestProcessingPerTypeAndOverall) {
  // 1.5 ms before the push, 30.5 ms in the queue, 1 ms after the pop.
  auto monitor = EventPerformanceMonitor::Create(4, "/usr/bin/bash");
  AdvanceUs(1500);
  EXPECT_EQ(monitor->StopEventTimer(), StatusCode::Success);
  AdvanceUs(30500);
  EXPECT_EQ(monitor->StopQueueTimer(), StatusCode::Success);
  AdvanceUs(1000);
  monitor->Finish();
  const SystemImpact::DayPair process = Week("/usr/bin/bash", 4 + 1);
  const SystemImpact::DayPair overall = Week("/usr/bin/bash", SystemImpact::kOverallSlot);
  EXPECT_EQ(process.processingMs, 2u);
  EXPECT_EQ(process.idleMs, 30u);
  EXPECT_EQ(overall.processingMs, 2u);
  EXPECT_EQ(overall.idleMs, 30u);
  EXPECT_EQ(Week("/usr/bin/bash", 7 + 1).processingMs, 0u);
}

TEST_F(EventPerformanceMonitorTest, OnlyTheFirstFinishCountsAndDroppingAnUnfinishedOneBooksIt) {
  auto twice = EventPerformanceMonitor::Create(7, "twice");
  AdvanceUs(3500);
  twice->Finish();
  AdvanceUs(3500);
  twice->Finish();
  EXPECT_EQ(Week("twice", SystemImpact::kOverallSlot).processingMs, 3u);

  {
    auto dropped = EventPerformanceMonitor::Create(7, "dropped");
    AdvanceUs(4500);
  }
  EXPECT_EQ(Week("dropped", SystemImpact::kOverallSlot).processingMs, 4u);

  // While the service stops, dropped work is not counted.
  StopEvent.SignalStop();
  {
    auto late = EventPerformanceMonitor::Create(7, "late");
    AdvanceUs(4500);
  }
  StopEvent.Reset();
  EXPECT_EQ(SystemImpact::Table::Instance().Records().size(), 2u);
}

TEST_F(EventPerformanceMonitorTest, TimerCallsOnIdleStopwatchesAreRefusedAndNamesAreKept) {
  auto monitor = EventPerformanceMonitor::Create(3, "");
  monitor->Finish();
  EXPECT_EQ(monitor->StopEventTimer(), StatusCode::InvalidState);
  EXPECT_EQ(monitor->StopQueueTimer(), StatusCode::InvalidState);
  EXPECT_EQ(Week("unknown", SystemImpact::kOverallSlot).processingMs, 0u);
  EXPECT_EQ(SystemImpact::Table::Instance().Records().size(), 1u);

  auto named = EventPerformanceMonitor::Create(3, "");
  EXPECT_EQ(named->SetName(""), StatusCode::InvalidInput);
  EXPECT_EQ(named->SetNameWide(L"/usr/bin/caf\u00e9"), StatusCode::Success);
  EXPECT_EQ(named->GetName(), "/usr/bin/caf\xc3\xa9");
  named->SetNameFromPid(0, nullptr);
  EXPECT_EQ(named->GetName(), "/usr/bin/caf\xc3\xa9");
  named->Finish();
}

// The name given at the finish only fills a gap: a monitor already named keeps its name, and an
// empty one is refused as SetName refuses it.
TEST_F(EventPerformanceMonitorTest, AFinishNamedBooksUnderTheNameItAlreadyHasElseTheOneGiven) {
  auto unnamed = EventPerformanceMonitor::Create(4, "");
  AdvanceUs(2500);
  unnamed->FinishNamed("/usr/bin/curl");
  EXPECT_EQ(unnamed->GetName(), "/usr/bin/curl");
  EXPECT_EQ(Week("/usr/bin/curl", SystemImpact::kOverallSlot).processingMs, 2u);

  auto named = EventPerformanceMonitor::Create(4, "/usr/bin/wget");
  AdvanceUs(3500);
  named->FinishNamed("/usr/bin/curl");
  EXPECT_EQ(named->GetName(), "/usr/bin/wget");
  EXPECT_EQ(Week("/usr/bin/wget", SystemImpact::kOverallSlot).processingMs, 3u);
  EXPECT_EQ(Week("/usr/bin/curl", SystemImpact::kOverallSlot).processingMs, 2u);

  auto empty = EventPerformanceMonitor::Create(4, "");
  empty->FinishNamed("");
  EXPECT_TRUE(empty->GetName().empty());
  EXPECT_TRUE(empty->IsFinished());

  // Finished already: the name still fills the gap, the times are not booked twice.
  auto late = EventPerformanceMonitor::Create(4, "");
  AdvanceUs(1500);
  late->Finish();
  late->FinishNamed("/usr/bin/late");
  EXPECT_EQ(late->GetName(), "/usr/bin/late");
  EXPECT_EQ(Week("/usr/bin/late", SystemImpact::kOverallSlot).processingMs, 0u);
}

TEST_F(EventPerformanceMonitorTest, AnImpactTypeOutsideTheTableAddsNothing) {
  for (const int32_t type : {-1, 23, 1000}) {
    auto monitor = EventPerformanceMonitor::Create(type, "odd");
    AdvanceUs(5500);
    monitor->Finish();
  }
  EXPECT_TRUE(SystemImpact::Table::Instance().Records().empty());
  auto valid = EventPerformanceMonitor::Create(22, "odd");
  AdvanceUs(5500);
  valid->Finish();
  EXPECT_EQ(Week("odd", 22 + 1).processingMs, 5u);
}

TEST_F(EventPerformanceMonitorTest, SevenRolloversEmptyARecordThatStaysInTheTable) {
  auto monitor = EventPerformanceMonitor::Create(0, "scanner");
  AdvanceUs(9500);
  monitor->Finish();
  for (int day = 1; day <= 7; ++day) {
    SystemImpact::Table::Instance().RollDay();
    EXPECT_EQ(Week("scanner", 1).processingMs, day < 7 ? 9u : 0u) << day;
  }
  EXPECT_EQ(SystemImpact::Table::Instance().Records().size(), 1u);
}

TEST_F(EventPerformanceMonitorTest, The1001stExecutableDropsTheLeastRecentlyFinished) {
  for (int i = 0; i <= 1000; ++i) {
    auto monitor = EventPerformanceMonitor::Create(4, "/bin/p" + std::to_string(i));
    AdvanceUs(1500);
    monitor->Finish();
  }
  const auto records = SystemImpact::Table::Instance().Records();
  EXPECT_EQ(records.size(), 1000u);
  EXPECT_EQ(records.front()->Name(), "/bin/p1000");
  EXPECT_EQ(Week("/bin/p0", SystemImpact::kOverallSlot).processingMs, 0u);
  EXPECT_EQ(Week("/bin/p1", SystemImpact::kOverallSlot).processingMs, 1u);
}

TEST_F(EventPerformanceMonitorTest, ConcurrentFinishesOfOneExecutableAllCount) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) EventPerformanceMonitor::Create(4, "shared")->Finish();
    });
  }
  for (auto& thread : threads) thread.join();
  // The clock stands still: every unit books 0 ms, but every one reaches the one record.
  EXPECT_EQ(SystemImpact::Table::Instance().Records().size(), 1u);
}

}  // namespace
