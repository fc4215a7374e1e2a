#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KDSUtilities.h"
#include "NoisyProcessFixture.h"
#include "Value.h"

namespace {

struct CollapseCandidate {
  std::string line;
  std::string parent;
  uint64_t events;
  uint64_t lastSeen;
};

NoisyProcessTracker::Candidates MakeCollapseCandidates(const std::vector<CollapseCandidate>& list) {
  NoisyProcessTracker::Candidates candidates;
  for (const CollapseCandidate& c : list) {
    auto record = std::make_shared<NoisyProcess>();
    record->commandLine = c.line;
    record->parentCommandLine = c.parent;
    record->entityId = "id-" + c.line;
    record->identitySet = true;
    record->sampled = true;
    record->lastSeen = c.lastSeen;
    record->counts.eventCount = c.events;
    candidates[c.line] = record;
  }
  return candidates;
}

std::vector<std::string> SurvivorsOf(const NoisyProcessTracker::Candidates& candidates) {
  std::vector<std::string> names;
  for (const auto& [key, record] : candidates) names.push_back(key);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReportTimeText(uint64_t ticks) {
  std::string text;
  return KDSUtilities::FormatTimestampFileTime(text, ticks);
}

}  // namespace

TEST(NoisyProcessCollapse, AncestorsThatOneDescendantAccountsForAreRemoved) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<CollapseCandidate> candidates;
    Names survivors;
  };
  const Case cases[] = {
      {"chain, middle seen last",
       {{"A", "", 1000, 1}, {"B", "A", 900, 3}, {"C", "B", 850, 2}},
       {"C"}},
      {"chain, lowest seen last",
       {{"A", "", 1000, 1}, {"B", "A", 900, 2}, {"C", "B", 850, 3}},
       {"C"}},
      {"exactly 0.8 keeps both", {{"A", "", 1000, 1}, {"B", "A", 800, 2}}, {"A", "B"}},
      {"just above 0.8", {{"A", "", 1000, 1}, {"B", "A", 801, 2}}, {"B"}},
      {"child above its parent", {{"A", "", 1000, 1}, {"B", "A", 1200, 2}}, {"B"}},
      {"parent with no events stops the walk", {{"A", "", 0, 1}, {"B", "A", 5, 2}}, {"A", "B"}},
      {"own parent starts no walk", {{"A", "A", 1000, 1}}, {"A"}},
      {"own parent is still removed as an ancestor",
       {{"A", "A", 1000, 1}, {"B", "A", 950, 2}},
       {"B"}},
      {"mutual pair: the one seen last stays",
       {{"A", "B", 500, 1}, {"B", "A", 500, 2}},
       {"B"}},
      {"cycle of three", {{"A", "C", 500, 1}, {"B", "A", 500, 2}, {"C", "B", 500, 3}}, {"C"}},
      {"walk stops at the first parent held at 0.8 or less",
       {{"R", "", 10000, 1}, {"A", "R", 1000, 2}, {"B", "A", 900, 3}, {"C", "B", 850, 4}},
       {"C", "R"}},
      {"parent outside the candidates", {{"B", "gone", 900, 1}}, {"B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto candidates = MakeCollapseCandidates(c.candidates);
    NoisyProcessTracker::CollapseAncestors(candidates);
    EXPECT_EQ(SurvivorsOf(candidates), c.survivors);
  }
}

TEST(NoisyProcessCollapse, AWalkEndsAfterAThousandSteps) {
  // 1,500 generations with equal counts: the walk from the youngest removes 1,000 ancestors,
  // then the next youngest survivor starts its own walk over the rest.
  std::vector<CollapseCandidate> chain;
  for (int i = 0; i < 1500; ++i) {
    chain.push_back({"g" + std::to_string(i), i == 0 ? "" : "g" + std::to_string(i - 1), 50,
                     static_cast<uint64_t>(i)});
  }
  auto candidates = MakeCollapseCandidates(chain);
  NoisyProcessTracker::CollapseAncestors(candidates);
  EXPECT_EQ(SurvivorsOf(candidates), (std::vector<std::string>{"g1499", "g498"}));
}

using NoisyReport = NoisyTrackerFixture;

namespace {

struct ReportedNoisy {
  std::string commandLine;
  uint64_t events = 0;
  std::string lastSeen;
  std::string entityId;
  std::string parentCommandLine;
  bool hasParentKey = false;
};

std::vector<ReportedNoisy> ReportedValues(const Value::Map& metrics) {
  std::vector<ReportedNoisy> out;
  Value::Map trees;
  if (metrics.GetMap("top_process_trees", trees) != StatusCode::Success) return out;
  size_t count = 0;
  if (trees.GetVectorSize("values", count) != StatusCode::Success) return out;
  for (size_t i = 0; i < count; ++i) {
    Value::Map entry, sample;
    ReportedNoisy reported;
    trees.GetMapFromArray("values", i, entry);
    entry.GetU64("event_count", reported.events);
    entry.GetString("last_seen", reported.lastSeen);
    entry.GetMap("sample", sample);
    sample.GetString("command_line", reported.commandLine);
    sample.GetString("entity_id", reported.entityId);
    reported.hasParentKey = sample.Contains("parent_command_line");
    sample.GetString("parent_command_line", reported.parentCommandLine);
    out.push_back(reported);
  }
  return out;
}

}  // namespace

TEST_F(NoisyReport, LiveAndEndedProcessesOfOneCommandLineAreOneEntry) {
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(1).CommandLine("nginx").Events(300)), StatusCode::Success);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(2).CommandLine("ended only").Events(150)), StatusCode::Success);
  Advance(60);
  Live(NoisyEntrySpec().Pid(3).CommandLine("nginx").Events(200));
  Live(NoisyEntrySpec().Pid(4).CommandLine("live only").ParentCommandLine("nginx").Events(120));
  Live(NoisyEntrySpec().Pid(5).Events(5000));  // no command line: never a candidate
  Value::Map metrics;
  ASSERT_EQ(tracker_.BuildReport(metrics), StatusCode::Success);
  const auto values = ReportedValues(metrics);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].commandLine, "nginx");
  EXPECT_EQ(values[0].events, 500u);
  EXPECT_EQ(values[0].lastSeen, ReportTimeText(NowTicks()));
  EXPECT_EQ(values[0].entityId, "entity-3");
  EXPECT_EQ(values[1].commandLine, "ended only");
  EXPECT_EQ(values[1].events, 150u);
  EXPECT_EQ(values[1].lastSeen, ReportTimeText(NowTicks() - 60 * 10000000ull));
  EXPECT_TRUE(values[1].hasParentKey);
  EXPECT_EQ(values[1].parentCommandLine, "");
  EXPECT_EQ(values[2].commandLine, "live only");
  EXPECT_EQ(values[2].parentCommandLine, "nginx");

  Value::Map trees;
  ASSERT_EQ(metrics.GetMap("top_process_trees", trees), StatusCode::Success);
  std::string start, end;
  trees.GetString("window_start", start);
  trees.GetString("window_end", end);
  EXPECT_EQ(end, ReportTimeText(NowTicks()));
  EXPECT_EQ(start, ReportTimeText(NowTicks() - 43200 * 10000000ull));
  // The live record was the report's own: the tracked one kept its count.
  EXPECT_EQ(tracker_.FindRecord("nginx")->EventCount(), 300u);
}

TEST_F(NoisyReport, WindowAndMinimumBoundariesKeepWhatIsAtThem) {
  NoisyProcessConfig config;
  config.reportWindowSeconds = 100;
  config.minimumEventCount = 100;
  tracker_.ReadConfig(config);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(1).CommandLine("before window").Events(900)),
            StatusCode::Success);
  nowNs_ += 100;
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(2).CommandLine("at window start").Events(800)),
            StatusCode::Success);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(3).CommandLine("at minimum").Events(100)), StatusCode::Success);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(4).CommandLine("below minimum").Events(99)), StatusCode::Success);
  Advance(100);
  Value::Map metrics;
  ASSERT_EQ(tracker_.BuildReport(metrics), StatusCode::Success);
  std::vector<std::string> lines;
  for (const auto& value : ReportedValues(metrics)) lines.push_back(value.commandLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"at window start", "at minimum"}));
  // Outside the window is not reported, but stays tracked until pruned by age.
  EXPECT_NE(tracker_.FindRecord("before window"), nullptr);
}

TEST_F(NoisyReport, TheMaximumBoundsTheEntriesAndZeroLeavesOnlyTheWindow) {
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(Track(NoisyEntrySpec().Pid(i + 1).CommandLine("n" + std::to_string(i)).Events(200 + i)),
              StatusCode::Success);
  }
  struct Case {
    uint32_t maximum;
    std::vector<std::string> lines;
  };
  for (const Case& c : {Case{2, {"n4", "n3"}}, Case{10, {"n4", "n3", "n2", "n1", "n0"}},
                        Case{0, {}}}) {
    SCOPED_TRACE(c.maximum);
    NoisyProcessConfig config;
    config.maxNoisyProcessCount = c.maximum;
    tracker_.ReadConfig(config);
    Value::Map metrics;
    ASSERT_EQ(tracker_.BuildReport(metrics), StatusCode::Success);
    std::vector<std::string> lines;
    for (const auto& value : ReportedValues(metrics)) lines.push_back(value.commandLine);
    EXPECT_EQ(lines, c.lines);
    Value::Map trees;
    ASSERT_EQ(metrics.GetMap("top_process_trees", trees), StatusCode::Success);
    EXPECT_EQ(trees.Contains("values"), !c.lines.empty());
    EXPECT_TRUE(trees.Contains("window_start"));
    EXPECT_TRUE(trees.Contains("window_end"));
  }
}

TEST_F(NoisyReport, ACollapsedAncestorMakesRoomForTheNext) {
  NoisyProcessConfig config;
  config.maxNoisyProcessCount = 2;
  tracker_.ReadConfig(config);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(1).CommandLine("A").Events(1000)), StatusCode::Success);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(2).CommandLine("B").ParentCommandLine("A").Events(900)),
            StatusCode::Success);
  ASSERT_EQ(Track(NoisyEntrySpec().Pid(3).CommandLine("other").Events(300)), StatusCode::Success);
  Value::Map metrics;
  ASSERT_EQ(tracker_.BuildReport(metrics), StatusCode::Success);
  std::vector<std::string> lines;
  for (const auto& value : ReportedValues(metrics)) lines.push_back(value.commandLine);
  EXPECT_EQ(lines, (std::vector<std::string>{"B", "other"}));
}

TEST(NoisyReportDefaults, AReportBeforeStartListsLiveProcessesUnderTheDefaults) {
  ProcessCache cache;
  NoisyProcessTracker tracker(&cache);
  for (uint32_t pid : {10u, 11u}) {
    ASSERT_EQ(cache.Insert(MakeNoisyEntry(NoisyEntrySpec().Pid(pid).CommandLine("svc" + std::to_string(pid)).Events(pid == 10 ? 100u : 99u))),
              StatusCode::Success);
  }
  Value::Map metrics;
  ASSERT_EQ(tracker.BuildReport(metrics), StatusCode::Success);
  const auto values = ReportedValues(metrics);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].commandLine, "svc10");
}
