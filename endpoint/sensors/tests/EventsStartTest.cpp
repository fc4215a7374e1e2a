#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "ChangeRegistry.h"
#include "DescendantHooks.h"
#include "EventOptions.h"
#include "EventSink.h"
#include "Events.h"
#include "FilterList.h"
#include "PolicyEvents.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "QueueThread.h"
#include "UniqueLimits.h"
#include "Value.h"

namespace {

int gElsewhereCalls = 0;
StatusCode Elsewhere() {
  ++gElsewhereCalls;
  return StatusCode::Success;
}

// A descendant filter that matches every document while matching is on.
std::atomic<bool> gMatching{false};
class WhileMatching : public FilterLib::CompiledFilter {
 public:
  bool Matches(const Value::Map&) const override { return gMatching.load(); }
};
StatusCode LoadWhileMatching(FilterLib::FilterList& list, const Value::Map&) {
  list.Add(std::make_shared<WhileMatching>());
  return StatusCode::Success;
}

TEST(EventsStart, StartsTheEnrichmentThreadAndStopsItAgain) {
  ASSERT_EQ(Events::Start(), StatusCode::Success);
  EXPECT_TRUE(QueueThread::Instance().GetThreadObject().IsRunning());
  EXPECT_EQ(GetEventQueue().MaxSize(), 20000u);
  EXPECT_TRUE(ChangeRegistry::TrustedApplications().Contains("events"));
  EXPECT_TRUE(ChangeRegistry::EventFilterLists().Contains("events"));
  EXPECT_EQ(Events::Start(), StatusCode::Success) << "a running thread is left alone";
  EXPECT_EQ(Events::Stop(), StatusCode::Success);
  EXPECT_FALSE(QueueThread::Instance().GetThreadObject().IsRunning());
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
  EXPECT_FALSE(QueueThread::Instance().GetThreadObject().IsRunning()) << "the component is stopped again";
  // The failed start undoes its own registrations only.
  EXPECT_FALSE(ChangeRegistry::EventFilterLists().Contains("events"));
  ASSERT_TRUE(ChangeRegistry::TrustedApplications().Contains("events"));
  gElsewhereCalls = 0;
  ChangeRegistry::TrustedApplications().NotifyAll();
  EXPECT_EQ(gElsewhereCalls, 1);
  ChangeRegistry::TrustedApplications().Unregister("events");
}

// Another component's filter-list entry under the same name outlives this component's stop.
TEST(EventsStart, AFilterListEntryMadeElsewhereStaysAcrossStartAndStop) {
  ASSERT_EQ(ChangeRegistry::EventFilterLists().Register("events", &Elsewhere), StatusCode::Success);
  ASSERT_EQ(Events::Start(), StatusCode::Success);
  EXPECT_EQ(Events::Stop(), StatusCode::Success);
  ASSERT_TRUE(ChangeRegistry::EventFilterLists().Contains("events"));
  gElsewhereCalls = 0;
  ChangeRegistry::EventFilterLists().NotifyAll();
  EXPECT_EQ(gElsewhereCalls, 1);
  ChangeRegistry::EventFilterLists().Unregister("events");
}

// What a filter list asks of its descendant operators reaches the process cache once the
// component has started, and a change of the filter lists re-marks the cached processes.
TEST(EventsStart, DescendantOperatorsOfFilterListsReachTheProcessCache) {
  constexpr uint32_t kPid = 777778;
  FilterLib::SetDescendantHooks(nullptr, nullptr);
  bool unanswered = true;
  EXPECT_EQ(FilterLib::IsDescendantOf(kPid, "e", {"f"}, unanswered), StatusCode::NotImplemented);
  EXPECT_FALSE(unanswered) << "no answer is no match";
  ASSERT_EQ(Events::Start(), StatusCode::Success);
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(kPid);
  entry->SetUniquePid("descendant-entry");
  entry->SetDescendentOfInherited(TextList{"inherited-id"});
  ASSERT_EQ(ProcessCache::Global().Insert(entry), StatusCode::Success);

  // The cache's own answers, as its tests pin them: a match and another entity.
  bool result = false;
  EXPECT_EQ(FilterLib::IsDescendantOf(kPid, "descendant-entry", {"other", "inherited-id"}, result),
            StatusCode::Success);
  EXPECT_TRUE(result);
  EXPECT_EQ(FilterLib::IsDescendantOf(kPid, "another-entity", {"inherited-id"}, result),
            StatusCode::NotFound);
  EXPECT_FALSE(result);

  FilterLib::FilterList::SetLoader(&LoadWhileMatching);
  Value::Map filter;
  ASSERT_EQ(filter.SetString("process.name", "descendant-filter-test"), StatusCode::Success);
  std::string id;
  EXPECT_EQ(FilterLib::AddDescendantFilter(filter, id), StatusCode::Success);
  EXPECT_EQ(id.size(), 64u) << "the SHA-256 of the filter's text";
  gMatching = true;
  ChangeRegistry::EventFilterLists().NotifyAll();
  gMatching = false;
  FilterLib::FilterList::SetLoader(nullptr);
  EXPECT_EQ(entry->GetDescendentOfDirectMatches(), TextList{id});

  {
    WriteLocked hold(ProcessCache::Global().Lock());
    ProcessCache::Global().Terminate(kPid, entry);
  }
  EXPECT_EQ(Events::Stop(), StatusCode::Success);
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
    UniqueEventRule rule;
    rule.limit = step.deduplicate ? 1 : 2;
    rule.fields = {"process.pid"};
    record.uniqueRules = {rule};
    Value::Map response;
    ASSERT_EQ(Events::Configure(&record, response), StatusCode::Success);
    EXPECT_EQ(entry->ConnectionCache != nullptr, step.stateKept) << step.deduplicate;
    EXPECT_EQ(EventOptions::Global().DeduplicateNetworkEvents.Get(), step.deduplicate);
  }
  EXPECT_EQ(EventOptions::Global().DeduplicateBelowBytes.Get(), 77u);
  {
    UniqueLimits& limits = UniqueLimits::Global();
    ScopedLock rules(limits.Lock());
    ASSERT_EQ(limits.List().size(), 1u) << "each configuration replaces the rules";
    EXPECT_EQ(limits.List()[0].limit, 2u);
  }
  Events::Settings& settings = Events::GetSettings();
  ReadLocked hold(settings.CaptureEnvVarsLock);
  EXPECT_EQ(settings.CaptureEnvVars, std::vector<std::string>{"HOME"});
}

}  // namespace
