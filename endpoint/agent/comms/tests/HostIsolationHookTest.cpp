#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentComms.h"
#include "HostIsolationHook.h"
#include "support/AgentTestSupport.h"

namespace {

class HostIsolationHookTest : public testing::Test {
 protected:
  void SetUp() override {
    AgentComms::ResetForTest();
    HostIsolationHook::ResetForTest();
    host = std::make_shared<agenttest::RecordingHost>();
    AgentComms::SetHost(host);
  }
  void TearDown() override {
    HostIsolationHook::ResetForTest();
    AgentComms::SetHost(nullptr);
  }
  size_t Reapplies() {
    std::lock_guard locked(host->lock);
    return host->reloads.size();
  }
  std::shared_ptr<agenttest::RecordingHost> host;
};

TEST_F(HostIsolationHookTest, OrphanedAndBackAgain) {
  struct Step {
    const char* what;  // "orphaned" or a connection change to `pid`
    int32_t pid;
    bool orphanedAfter;
    size_t reappliesAfter;
  };
  struct Case {
    const char* name;
    bool inForce;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"isolated",
       true,
       {{"orphaned", 0, true, 1},
        {"orphaned", 0, true, 1},
        {"change", -1, true, 1},
        {"change", 31, false, 2},
        {"change", 31, false, 2}}},
      {"not isolated: nothing is re-applied, the period still ends", false,
       {{"orphaned", 0, true, 0}, {"change", 31, false, 0}}},
      {"back without being orphaned", true, {{"change", 31, false, 0}}},
  };
  for (const Case& c : cases) {
    SetUp();
    HostIsolationHook::SetIsolationInForce(c.inForce);
    for (const Step& step : c.steps) {
      if (std::string(step.what) == "orphaned") {
        HostIsolationHook::MarkOrphaned();
      } else {
        HostIsolationHook::OnConnectionChange(step.pid);
        EXPECT_EQ(HostIsolationHook::AgentPid(), step.pid) << c.name;
      }
      EXPECT_EQ(HostIsolationHook::Orphaned(), step.orphanedAfter) << c.name << " " << step.what << step.pid;
      EXPECT_EQ(Reapplies(), step.reappliesAfter) << c.name << " " << step.what << step.pid;
    }
  }
}

// An isolation made after an orphaned period without one is suspended in the next period.
TEST_F(HostIsolationHookTest, EveryOrphanedPeriodSuspendsTheIsolationInForce) {
  HostIsolationHook::MarkOrphaned();
  HostIsolationHook::OnConnectionChange(31);
  HostIsolationHook::SetIsolationInForce(true);
  HostIsolationHook::MarkOrphaned();
  EXPECT_EQ(Reapplies(), 1u);
}

TEST_F(HostIsolationHookTest, TheCallbackHearsConnectionChangesWhileStarted) {
  ASSERT_EQ(HostIsolationHook::Start(), 0);
  AgentComms::Comms().agentPid = 55;
  AgentComms::NotifyConnectionChange();
  EXPECT_EQ(HostIsolationHook::AgentPid(), 55);
  HostIsolationHook::Stop();
  AgentComms::Comms().agentPid = 66;
  AgentComms::NotifyConnectionChange();
  EXPECT_EQ(HostIsolationHook::AgentPid(), 55);
}

}  // namespace
