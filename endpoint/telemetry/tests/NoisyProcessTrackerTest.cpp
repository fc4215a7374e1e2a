#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NoisyProcessFixture.h"

using NoisyTracker = NoisyTrackerFixture;

TEST_F(NoisyTracker, QuietChildrenOfLiveParentsAreLeftToTheParent) {
  Live(NoisyEntrySpec().Pid(100).CommandLine("bash").Events(1000));
  struct Case {
    const char* name;
    uint32_t parentPid;
    uint64_t events;
    bool tracked;
  };
  const Case cases[] = {
      {"24 events, parent cached", 100, 24, false},
      {"25 events, parent cached", 100, 25, true},
      {"0 events, parent gone", 200, 0, true},
      {"3 events, no parent pid", 0, 3, true},
  };
  uint32_t pid = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = std::string("child ") + c.name;
    EXPECT_EQ(Track(NoisyEntrySpec().Pid(++pid).ParentPid(c.parentPid).CommandLine(line).Events(c.events)),
              StatusCode::Success);
    EXPECT_EQ(tracker_.FindRecord(line) != nullptr, c.tracked);
  }
}

TEST_F(NoisyTracker, EntriesWithoutCommandLineOrEntityIdMakeNoRecord) {
  EXPECT_EQ(Track(NoisyEntrySpec().Pid(5).Events(500)),
            StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
  tracker_.Enqueue(nullptr);
  EXPECT_EQ(tracker_.ProcessNext(), StatusCode::UnexpectedFailure);
  EXPECT_EQ(tracker_.RecordCount(), 0u);

  // A first sample without an entity id creates nothing; once a record exists, such a sample
  // still adds its counters.
  EXPECT_EQ(Track(NoisyEntrySpec().Pid(6).CommandLine("make").Events(40).WithEntityId(false)),
            StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
  EXPECT_EQ(tracker_.FindRecord("make"), nullptr);
  EXPECT_EQ(Track(NoisyEntrySpec().Pid(7).CommandLine("make").Events(30)), StatusCode::Success);
  EXPECT_EQ(Track(NoisyEntrySpec().Pid(8).CommandLine("make").Events(50).WithEntityId(false)),
            StatusCode::Success);
  const auto record = tracker_.FindRecord("make");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->EventCount(), 80u);
  EXPECT_EQ(record->entityId, "entity-7");
}

TEST_F(NoisyTracker, OneCommandLineSumsItsProcessesAndKeepsTheFirstIdentityUnlessItHadNoParent) {
  struct Case {
    const char* name;
    const char* firstParent;
    const char* secondParent;
    const char* entityId;
    const char* parentCommandLine;
  };
  const Case cases[] = {
      {"both with parents", "sshd", "cron", "entity-1", "sshd"},
      {"first without parent", "", "cron", "entity-2", "cron"},
      {"second without parent", "sshd", "", "entity-1", "sshd"},
      {"neither with parent", "", "", "entity-1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_.Reset();
    ASSERT_EQ(Track(NoisyEntrySpec().Pid(1).CommandLine("worker").ParentCommandLine(c.firstParent).Events(30).Executable("/bin/first")),
              StatusCode::Success);
    Advance(1);
    ASSERT_EQ(Track(NoisyEntrySpec().Pid(2).CommandLine("worker").ParentCommandLine(c.secondParent).Events(70).Executable("/bin/second")),
              StatusCode::Success);
    const auto record = tracker_.FindRecord("worker");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(tracker_.RecordCount(), 1u);
    EXPECT_EQ(record->EventCount(), 100u);
    EXPECT_EQ(record->counts.Counts().at(2), 100u);
    EXPECT_EQ(record->entityId, c.entityId);
    EXPECT_EQ(record->executable, std::string(c.entityId) == "entity-1" ? "/bin/first"
                                                                         : "/bin/second");
    EXPECT_EQ(record->parentCommandLine, c.parentCommandLine);
    EXPECT_EQ(record->LastSeen(), NowTicks());
  }
}

TEST_F(NoisyTracker, PruningByNumberKeepsTheNoisiest) {
  struct Case {
    uint32_t maximum;
    size_t records;
    size_t kept;
  };
  for (const Case c : {Case{1000, 1000, 800}, Case{1000, 999, 999}, Case{1, 3, 1},
                       Case{0, 3, 1}}) {
    SCOPED_TRACE(testing::Message() << c.maximum << " of " << c.records);
    tracker_.Reset();
    for (size_t i = 0; i < c.records; ++i) {
      ASSERT_EQ(Track(NoisyEntrySpec().Pid(static_cast<uint32_t>(i + 1)).CommandLine("p" + std::to_string(i)).Events(100 + i)),
                StatusCode::Success);
    }
    NoisyProcessConfig config;
    config.maxTrackedProcessCount = c.maximum;
    tracker_.ReadConfig(config);
    EXPECT_EQ(tracker_.RecordCount(), c.kept);
    // The survivors are the ones with the most events.
    for (size_t i = c.records - c.kept; i < c.records; ++i) {
      EXPECT_NE(tracker_.FindRecord("p" + std::to_string(i)), nullptr) << i;
    }
  }
}

TEST_F(NoisyTracker, PruningByAgeRemovesWhatIsOlderThanTheCutOffOnly) {
  NoisyProcessConfig config;
  config.maxTrackedProcessAgeSeconds = 100;
  tracker_.ReadConfig(config);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(1).CommandLine("old").Events(30)), StatusCode::Success);
  nowNs_ += 100;  // one tick later
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(2).CommandLine("at cut-off").Events(30)), StatusCode::Success);
  Advance(100);
  tracker_.Prune();
  EXPECT_EQ(tracker_.FindRecord("old"), nullptr);
  EXPECT_NE(tracker_.FindRecord("at cut-off"), nullptr);
  // The report prunes as well.
  nowNs_ += 100;
  Value::Map metrics;
  ASSERT_EQ(tracker_.BuildReport(metrics), StatusCode::Success);
  EXPECT_EQ(tracker_.RecordCount(), 0u);
}

TEST_F(NoisyTracker, CloseRefusesNewEntriesAndDrainsTheQueuedOnes) {
  for (uint32_t pid = 1; pid <= 3; ++pid) {
    tracker_.Enqueue(MakeNoisyEntry(NoisyEntrySpec().Pid(pid).CommandLine("q" + std::to_string(pid)).Events(30)));
  }
  tracker_.Close();
  tracker_.Enqueue(MakeNoisyEntry(NoisyEntrySpec().Pid(9).CommandLine("late").Events(30)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tracker_.ProcessNext(), StatusCode::Success);
  EXPECT_EQ(tracker_.ProcessNext(), StatusCode::ShuttingDown);
  EXPECT_EQ(tracker_.RecordCount(), 3u);
  EXPECT_EQ(tracker_.FindRecord("late"), nullptr);

  // Reset reopens, empties and restores the defaults.
  NoisyProcessConfig config;
  config.maxNoisyProcessCount = 3;
  tracker_.ReadConfig(config);
  tracker_.Reset();
  EXPECT_EQ(tracker_.RecordCount(), 0u);
  EXPECT_EQ(tracker_.Config().maxNoisyProcessCount, 10u);
  EXPECT_EQ(Track(NoisyEntrySpec().Pid(4).CommandLine("after reset").Events(30)), StatusCode::Success);
}

TEST_F(NoisyTracker, AFullQueueDropsTheNextEntry) {
  for (uint32_t i = 0; i < NoisyProcessTracker::kQueueMaximum + 1; ++i) {
    tracker_.Enqueue(MakeNoisyEntry(NoisyEntrySpec().Pid(i + 1).CommandLine("x" + std::to_string(i)).Events(30)));
  }
  EXPECT_EQ(tracker_.QueuedCount(), NoisyProcessTracker::kQueueMaximum);
  tracker_.Close();
  while (tracker_.ProcessNext() != StatusCode::ShuttingDown) {
  }
  EXPECT_NE(tracker_.FindRecord("x999"), nullptr);
  EXPECT_EQ(tracker_.FindRecord("x1000"), nullptr);
}
