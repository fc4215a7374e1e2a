#include <gtest/gtest.h>

#include <memory>

#include "ChangeRegistry.h"
#include "EventOptions.h"
#include "EventSink.h"
#include "Events.h"
#include "PolicyEvents.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "QueueThread.h"
#include "Value.h"

namespace {

void Elsewhere() {}

TEST(EventsStart, StartsTheDrainAndStopsItAgain) {
  ASSERT_EQ(Events::Start(), StatusCode::Success);
  EXPECT_TRUE(QueueThread::GetThread().IsRunning());
  EXPECT_EQ(GetEventQueue().MaxSize(), 20000u);
  EXPECT_TRUE(ChangeRegistry::TrustedApplications().Contains("events"));
  EXPECT_TRUE(ChangeRegistry::EventFilterLists().Contains("events"));
  EXPECT_EQ(Events::Start(), StatusCode::Success) << "a running drain is left alone";
  EXPECT_EQ(Events::Stop(), StatusCode::Success);
  EXPECT_FALSE(QueueThread::GetThread().IsRunning());
  EXPECT_TRUE(GetEventQueue().IsClosed());

  // A second start after a stop works.
  ASSERT_EQ(Events::Start(), StatusCode::Success);
  EXPECT_FALSE(GetEventQueue().IsClosed());
  EXPECT_EQ(Events::Stop(), StatusCode::Success);
}

TEST(EventsStart, ATakenTrustRegistrationFailsTheStart) {
  ASSERT_EQ(ChangeRegistry::TrustedApplications().Register("events", &Elsewhere),
            StatusCode::Success);
  EXPECT_EQ(Events::Start(), StatusCode::AlreadyExists);
  EXPECT_FALSE(QueueThread::GetThread().IsRunning()) << "the component is stopped again";
  ChangeRegistry::TrustedApplications().Unregister("events");
}

TEST(EventsConfigureSettings, SwitchingDeduplicationOffDropsEachEntrysState) {
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(777777);
  entry->SetUniquePid("dedup-entry");
  ASSERT_EQ(ProcessCache::Global().Insert(entry), StatusCode::Success);
  entry->ConnectionCache = CountingCache<std::string, int32_t>::Create(4, "test");

  struct Step {
    bool deduplicate;
    bool stateKept;
  } steps[] = {{true, true}, {true, true}, {false, false}};
  for (const Step& step : steps) {
    if (!entry->ConnectionCache) entry->ConnectionCache = CountingCache<std::string, int32_t>::Create(4, "test");
    PolicyEvents record;
    record.deduplicateNetworkEvents = step.deduplicate;
    record.deduplicateBelowBytes = 77;
    record.captureEnvVars = {"HOME"};
    Value::Map response;
    ASSERT_EQ(Events::Configure(&record, response), StatusCode::Success);
    EXPECT_EQ(entry->ConnectionCache != nullptr, step.stateKept) << step.deduplicate;
    EXPECT_EQ(EventOptions::Global().DeduplicateNetworkEvents.Get(), step.deduplicate);
  }
  EXPECT_EQ(EventOptions::Global().DeduplicateBelowBytes.Get(), 77u);
  Events::Settings& settings = Events::GetSettings();
  ReadLocked hold(settings.CaptureEnvVarsLock);
  EXPECT_EQ(settings.CaptureEnvVars, std::vector<std::string>{"HOME"});
}

}  // namespace
