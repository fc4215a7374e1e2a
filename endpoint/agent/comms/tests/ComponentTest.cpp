#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentComms.h"
#include "ConnectedAgent.h"
#include "PolicyQa.h"
#include "PolicySmallSections.h"
#include "Value.h"
#include "support/AgentTestSupport.h"

namespace {

class ComponentTest : public testing::Test {
 protected:
  void SetUp() override {
    AgentComms::ResetForTest();
    host = std::make_shared<agenttest::RecordingHost>();
    AgentComms::SetHost(host);
  }
  void TearDown() override { AgentComms::SetHost(nullptr); }

  struct Orphan {
    uint32_t threshold;
    uint32_t afterStart;
    bool attemptStart;
    bool operator==(const Orphan&) const = default;
  };
  static Orphan Current() {
    const AgentComms::State& state = AgentComms::Comms();
    return {state.orphanFailureThreshold.load(), state.orphanFailuresAfterStart.load(),
            state.attemptToStartAgent.load()};
  }

  std::shared_ptr<agenttest::RecordingHost> host;
};

TEST_F(ComponentTest, ConfigureTakesTheOrphanSettingsOfItsOwnRecordOnly) {
  const ArtifactMap artifacts;
  Value::Map response;
  auto record = std::make_shared<PolicyAgentComms>();
  record->failureCountThreshold = 7;
  record->failureCountAfterAgentStart = 3;
  record->orphanedRemediation = true;
  ASSERT_EQ(AgentComms::Configure(record, artifacts, response), 0);
  EXPECT_EQ(Current(), (Orphan{7, 3, true}));

  // Neither a missing record nor another section's changes what the last one set.
  EXPECT_EQ(AgentComms::Configure(nullptr, artifacts, response), 0);
  EXPECT_EQ(Current(), (Orphan{7, 3, true}));
  EXPECT_EQ(AgentComms::Configure(std::make_shared<PolicyQa>(), artifacts, response), 0);
  EXPECT_EQ(Current(), (Orphan{7, 3, true}));

  // The record as the section reader fills it from a policy.
  Value::Map policy;
  ASSERT_EQ(policy.ParseJson(
                R"({"global":{"linux":{"agent_comms":{"orphaned":{"failure_count_threshold":12,)"
                R"("failure_count_after_agent_start_threshold":30,"attempt_to_start_agent":false}}}},)"
                R"("inputs":[{"policy":{"linux":{}}}]})",
                false),
            0);
  auto read = std::make_shared<PolicyAgentComms>();
  read->Read(policy, response);
  ASSERT_EQ(AgentComms::Configure(read, artifacts, response), 0);
  EXPECT_EQ(Current(), (Orphan{12, 12, false}));
}

TEST_F(ComponentTest, AConnectionChangeTellsThePolicyCoreWhenToReapply) {
  struct Case {
    const char* name;
    int32_t pid;
    int32_t policyState;
    std::vector<std::string> reloads;
    int sealDeadlines;  // a loss starts an upgrade seal's time-out
  };
  const Case cases[] = {
      {"lost: re-applied on the next periodic wake", -1, 2, {"disconnected"}, 1},
      {"lost while degraded: still only the periodic wake", -1, 3, {"disconnected"}, 1},
      {"back while degraded: re-applied at once", 4242, 3, {"reapply"}, 0},
      {"back while healthy: nothing to re-apply", 4242, 2, {"connected"}, 0},
      {"back while stopping", 4242, 5, {"connected"}, 0},
  };
  for (const Case& c : cases) {
    SetUp();
    host->policyState = c.policyState;
    std::vector<int32_t> seen;
    AgentComms::RegisterConnectionCallback("recorder", [&](int32_t pid) { seen.push_back(pid); });
    AgentComms::Comms().agentPid = c.pid;
    AgentComms::NotifyConnectionChange();
    EXPECT_EQ(host->reloads, c.reloads) << c.name;
    EXPECT_EQ(host->sealDeadlines, c.sealDeadlines) << c.name;
    EXPECT_EQ(seen, std::vector<int32_t>{c.pid}) << c.name;
    EXPECT_EQ(AgentComms::ConnectedAgentPid.load(), c.pid) << c.name;
  }
}

}  // namespace
