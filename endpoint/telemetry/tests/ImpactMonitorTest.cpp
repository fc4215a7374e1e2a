#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unordered_set>

#include "EnrichmentCommon.h"
#include "ImpactMonitor.h"
#include "NoisyProcessFixture.h"
#include "PerfProcessEnrich.h"
#include "PolicySmallSections.h"
#include "Value.h"

namespace {

// Polls the condition until it holds or ten seconds pass.
template <class Condition>
bool ImpactEventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void IgnoreRemoval(std::shared_ptr<ProcessCacheEntry>, void*) {}

}  // namespace

class ImpactMonitorComponent : public NoisyTrackerFixture {
 protected:
  void SetUp() override { ImpactMonitor::Bind(&cache_, &tracker_); }
  void TearDown() override {
    ImpactMonitor::Stop();
    ImpactMonitor::Bind(nullptr, nullptr);
  }

  void StartAndWaitForTheHook() {
    ASSERT_EQ(ImpactMonitor::Start(), 0);
    ASSERT_TRUE(ImpactEventually([&] { return cache_.HasTerminationHook(ImpactMonitor::kCallbackName); }));
  }
  // Pids above any the host hands out, since the enrichment reads procfs for them.
  static constexpr uint32_t kPid = 4190000;
  // Ends a cached process the way the process enrichment does on a termination event.
  void EndThroughTheEnrichment(uint32_t pid) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(static_cast<int32_t>(pid));
    event->SetUniquePid("entity-" + std::to_string(pid));
    event->SetOpcode(ProcessOpcode::Termination);
    std::shared_ptr<ProcessCacheEntry> handle;
    EnrichmentCommon::AttachCacheEntry(cache_, event, handle);
    ASSERT_TRUE(handle);
    EXPECT_EQ(EnrichProcessEvent(cache_, event, handle), StatusCode::Success);
  }
};

TEST_F(ImpactMonitorComponent, StopWithoutAThreadReturnsZero) {
  EXPECT_EQ(ImpactMonitor::Stop(), 0);
  EXPECT_EQ(ImpactMonitor::Stop(), 0);
}

TEST_F(ImpactMonitorComponent, EndedAndPrunedProcessesReachTheTrackerAndStopDrainsThem) {
  Live(NoisyEntrySpec().Pid(kPid + 1).CommandLine("ended by event").Events(300));
  Live(NoisyEntrySpec().Pid(kPid + 2).CommandLine("found gone").Events(200));
  Live(NoisyEntrySpec().Pid(kPid + 3).CommandLine("still running").Events(100));
  StartAndWaitForTheHook();
  EndThroughTheEnrichment(kPid + 1);
  cache_.SetPidLister([](std::unordered_set<uint32_t>& pids) {
    pids = {kPid + 1, kPid + 3};
    return StatusCode(StatusCode::Success);
  });
  cache_.PruneOrphans();
  ASSERT_EQ(ImpactMonitor::Stop(), 0);
  EXPECT_FALSE(cache_.HasTerminationHook(ImpactMonitor::kCallbackName));
  EXPECT_NE(tracker_.FindRecord("ended by event"), nullptr);
  EXPECT_NE(tracker_.FindRecord("found gone"), nullptr);
  EXPECT_EQ(tracker_.FindRecord("still running"), nullptr);
  EXPECT_EQ(tracker_.QueuedCount(), 0u);

  // After Stop nothing reaches the tracker, through the cache or directly.
  cache_.SetPidLister([](std::unordered_set<uint32_t>& pids) {
    pids = {};
    return StatusCode(StatusCode::Success);
  });
  cache_.PruneOrphans();
  ImpactMonitor::OnProcessRemoved(MakeNoisyEntry(NoisyEntrySpec().Pid(kPid + 4).CommandLine("late").Events(90)),
                                  &tracker_);
  EXPECT_EQ(tracker_.QueuedCount(), 0u);
  EXPECT_EQ(tracker_.FindRecord("still running"), nullptr);

  // A later start resets the tracker.
  StartAndWaitForTheHook();
  EXPECT_EQ(tracker_.RecordCount(), 0u);
}

TEST_F(ImpactMonitorComponent, ASecondRegistrationOfTheHookEndsThatThread) {
  StartAndWaitForTheHook();
  EXPECT_EQ(ImpactMonitor::RunThread(), StatusCode::AlreadyExists);
  EXPECT_TRUE(cache_.HasTerminationHook(ImpactMonitor::kCallbackName));
  EXPECT_EQ(ImpactMonitor::Stop(), 0);

  // A hook already there when the thread starts: the thread ends at once, the component
  // stays started and Stop still succeeds.
  ASSERT_EQ(cache_.RegisterTerminationHook(ImpactMonitor::kCallbackName, &IgnoreRemoval, nullptr),
            StatusCode::Success);
  ASSERT_EQ(ImpactMonitor::Start(), 0);
  EXPECT_EQ(ImpactMonitor::Stop(), 0);
  EXPECT_TRUE(cache_.HasTerminationHook(ImpactMonitor::kCallbackName));
}

TEST_F(ImpactMonitorComponent, ConfigureAppliesTheSectionAndRefusesAMissingOne) {
  auto section = std::make_shared<PolicyImpactMonitor>();
  section->reportingWindowSeconds = 600;
  section->reportingMaxCount = 3;
  section->reportingMinimumEventCount = 7;
  section->trackingWindowSeconds = 900;
  section->trackingMaxCount = 50;
  ArtifactMap artifacts;
  Value::Map response;
  ASSERT_EQ(ImpactMonitor::Configure(section, artifacts, response), StatusCode::Success);
  const NoisyProcessConfig applied = tracker_.Config();
  EXPECT_EQ(applied.reportWindowSeconds, 600u);
  EXPECT_EQ(applied.maxNoisyProcessCount, 3u);
  EXPECT_EQ(applied.minimumEventCount, 7u);
  EXPECT_EQ(applied.maxTrackedProcessAgeSeconds, 900u);
  EXPECT_EQ(applied.maxTrackedProcessCount, 50u);

  EXPECT_EQ(ImpactMonitor::Configure(nullptr, artifacts, response),
            StatusCode::InvalidConfiguration);
  EXPECT_EQ(tracker_.Config().maxNoisyProcessCount, 3u);
  EXPECT_STREQ(ImpactMonitor::GetName(), "impactMonitor");
}
