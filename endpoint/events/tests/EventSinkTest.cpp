#include <gtest/gtest.h>

#include "EventPerformanceMonitor.h"
#include "EventSink.h"

namespace {

class EventSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetEventQueue().Reset();
    GetEventQueue().SetMaxSize(2);
  }
  void TearDown() override { GetEventQueue().Reset(); }
};

TEST_F(EventSinkTest, AppliesDefaultsWithoutReplacingAssignedOnes) {
  auto plain = std::make_shared<Event>(EventType::None, false);
  SubmitEvent(plain);
  EXPECT_TRUE(plain->HasId());
  EXPECT_FALSE(plain->HasEventKind());

  auto file = MakeFileEvent(false);
  file->SetEventKind(std::string("alert"));
  SubmitEvent(file);
  EXPECT_EQ(file->GetEventKind(), "alert");
  EXPECT_EQ(file->GetEventOutcome(), "unknown");
  EXPECT_EQ(GetEventQueue().Size(), 2u);
}

TEST_F(EventSinkTest, DropsWhenFullOrStoppingAndFinishesTheEntry) {
  const uint64_t before = EventQueueDrops().Total();
  for (int i = 0; i < 2; ++i) SubmitEvent(MakeNetworkEvent(false));
  EXPECT_EQ(EventQueueDrops().Total(), before);
  auto dropped = MakeNetworkEvent(false);
  auto monitor = EventPerformanceMonitor::Create(3, "");
  dropped->SetPerformanceEntry(monitor);
  SubmitEvent(dropped);
  EXPECT_EQ(GetEventQueue().Size(), 2u);
  EXPECT_TRUE(monitor->IsFinished());
  EXPECT_FALSE(dropped->HasPerformanceEntry());
  EXPECT_EQ(dropped->GetPerformanceEntry(), nullptr);
  EXPECT_EQ(dropped.use_count(), 1);
  EXPECT_EQ(EventQueueDrops().Total(), before + 1);

  GetEventQueue().Reset();
  GetEventQueue().SetMaxSize(2);
  GetEventQueue().Shutdown(true);
  auto late = MakeFileEvent(false);
  SubmitEvent(late);
  EXPECT_EQ(GetEventQueue().Size(), 0u);
  EXPECT_EQ(late.use_count(), 1);
  EXPECT_EQ(EventQueueDrops().Total(), before + 2);
}

TEST_F(EventSinkTest, QueuedEventStopsOnlyTheEventTimer) {
  auto event = MakeProcessEvent(false);
  auto monitor = EventPerformanceMonitor::Create(4, "");
  event->SetPerformanceEntry(monitor);
  SubmitEvent(event);
  EXPECT_EQ(GetEventQueue().Size(), 1u);
  EXPECT_FALSE(monitor->IsFinished());
  EXPECT_TRUE(event->HasPerformanceEntry());
  SubmitEvent(nullptr);
  EXPECT_EQ(GetEventQueue().Size(), 1u);
}

TEST(EventCreation, ForceFlagGivesIdKindAndOutcome) {
  ProcessEvent unforced(false);
  EXPECT_FALSE(unforced.HasId());
  EXPECT_FALSE(unforced.HasEventKind());
  ProcessEvent forced(true);
  EXPECT_TRUE(forced.HasId());
  EXPECT_EQ(forced.GetEventKind(), "event");
  EXPECT_EQ(forced.GetEventOutcome(), "unknown");

  const std::string id = forced.GetId();
  forced.SetEventKind(std::string("alert"));
  forced.ApplyDefaults(false);
  EXPECT_EQ(forced.GetId(), id);
  EXPECT_EQ(forced.GetEventKind(), "alert");
  forced.ApplyDefaults(true);
  EXPECT_NE(forced.GetId(), id);
  EXPECT_EQ(forced.GetEventKind(), "event");

  Event plain(EventType::None, true);
  EXPECT_TRUE(plain.HasId());
  EXPECT_FALSE(plain.HasEventKind());
}

TEST(InheritAncestry, ParentPidThenItsAncestryUpToTheMaximum) {
  struct Case {
    uint32_t maximum;
    TextList expected;
  };
  const Case cases[] = {
      {5, {"P", "a", "b", "c", "d", "own"}},
      {1, {"P", "own"}},
      {0, {"P", "own"}},
  };
  for (const Case& c : cases) {
    SetMaxAncestryLength(c.maximum);
    auto parent = MakeProcessEvent(false);
    parent->SetUniquePid(std::string("P"));
    parent->SetProcessAncestry(TextList{"a", "b", "c", "d", "e"});
    auto child = MakeProcessEvent(false);
    child->SetProcessAncestry(TextList{"own"});
    InheritProcessAncestry(child, parent);
    EXPECT_EQ(child->GetProcessAncestry(), c.expected) << c.maximum;
  }
  SetMaxAncestryLength(5);
  auto orphan = MakeProcessEvent(false);
  auto child = MakeProcessEvent(false);
  InheritProcessAncestry(child, orphan);
  EXPECT_FALSE(child->HasProcessAncestry());
  InheritProcessAncestry(child, nullptr);
}

}  // namespace
