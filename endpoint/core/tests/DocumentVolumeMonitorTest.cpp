#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DocumentVolumeMonitor.h"
#include "support/LogCapture.h"

namespace {

struct RolloutCall {
  bool diagnostic;
  bool sent;
  bool operator==(const RolloutCall&) const = default;
};

// Alerts reach the staged roll-out's counts by their manifest type; the volume counts take
// every alert and never a source for it.
TEST(DocumentVolumeMonitorTest, AlertsOfAStagedManifestAlsoReachTheRolloutCounts) {
  struct Case {
    uint32_t kind;
    bool suppressed;
    const char* manifestType;
    std::vector<RolloutCall> rollout;
    const char* logged;
  };
  const Case cases[] = {
      {DocumentVolumeMonitor::Alerts, false, "stable", {}, nullptr},
      {DocumentVolumeMonitor::Alerts, false, "staged", {{false, true}}, nullptr},
      {DocumentVolumeMonitor::Alerts, true, "staged", {{false, false}}, nullptr},
      {DocumentVolumeMonitor::DiagnosticAlerts, false, "canary", {{true, true}}, nullptr},
      {DocumentVolumeMonitor::Alerts, false, "", {}, "Unknown alert manifest type"},
      {DocumentVolumeMonitor::DiagnosticAlerts, false, "", {},
       "Unknown diagnostic alert manifest type"},
      {DocumentVolumeMonitor::ProcessEvents, false, "staged", {}, nullptr},
      {DocumentVolumeMonitor::FileEvents, false, "", {}, nullptr},
  };
  DocumentVolumeMonitor monitor;
  std::vector<RolloutCall> calls;
  monitor.SetRolloutCounter([&calls](bool diagnostic, bool sent) {
    calls.push_back({diagnostic, sent});
  });
  for (const Case& c : cases) {
    calls.clear();
    LogCapture log;
    const DocumentVolumeMonitor::Counts before = monitor.Get(c.kind);
    monitor.Count(c.kind, 40, c.suppressed, std::string(), c.manifestType);
    const std::string label = std::to_string(c.kind) + "/" + c.manifestType;
    EXPECT_EQ(calls, c.rollout) << label;
    const DocumentVolumeMonitor::Counts after = monitor.Get(c.kind);
    EXPECT_EQ(after.sent + after.suppressed, before.sent + before.suppressed + 1) << label;
    EXPECT_EQ(log.Count("manifest type"), c.logged != nullptr ? 1u : 0u) << label;
    if (c.logged != nullptr) {
      EXPECT_EQ(log.Count(c.logged), 1u) << label;
    }
    EXPECT_TRUE(monitor.Snapshot()[c.kind].sources.empty()) << label;
  }
}

TEST(DocumentVolumeMonitorTest, KindsOutsideTheTableAreNotCounted) {
  DocumentVolumeMonitor monitor;
  int rolloutCalls = 0;
  monitor.SetRolloutCounter([&rolloutCalls](bool, bool) { ++rolloutCalls; });
  for (const uint32_t kind : {0u, 12u, 99u}) monitor.Count(kind, 10, false, "creation", "staged");
  for (const auto& [kind, counts] : monitor.Snapshot()) {
    EXPECT_EQ(counts.counts, DocumentVolumeMonitor::Counts{}) << kind;
    EXPECT_TRUE(counts.sources.empty()) << kind;
  }
  EXPECT_EQ(rolloutCalls, 0);
}

}  // namespace
