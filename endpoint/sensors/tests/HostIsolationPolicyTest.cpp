#include <gtest/gtest.h>

#include <string>

#include "AgentGlobals.h"
#include "HostIsolation.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "Value.h"
#include "support/ScratchDir.h"

namespace {

class CountingIsolationBackend : public IsolationBackend {
 public:
  StatusCode Enable() override {
    ++enables;
    return StatusCode::Success;
  }
  StatusCode Disable(bool) override {
    ++disables;
    return StatusCode::Success;
  }
  StatusCode SetSubnets(const SubnetList&) override { return StatusCode::Success; }
  StatusCode SetPids(const std::vector<int64_t>&) override { return StatusCode::Success; }
  void Shutdown() override {}
  int enables = 0;
  int disables = 0;
};

// The record the commands leave in actions.json reaches the component through the policy core's
// merge and the section reader; the status the dispatcher answers from follows the outcome.
TEST(HostIsolationPolicyTest, TheStoredCommandRecordIsolatesThroughAWholeApplication) {
  struct Case {
    std::string what, actions;
    bool supported;
    std::string configurationStatus;
    int enables, disables;
  };
  const Case cases[] = {
      {"isolate", R"({"linux":{"host_isolation":{"enabled":true}}})", true, "success", 1, 0},
      {"release", R"({"linux":{"host_isolation":{"enabled":false}}})", true, "success", 0, 1},
      {"no record", "", true, "success", 0, 1},
      {"isolate where unsupported", R"({"linux":{"host_isolation":{"enabled":true}}})", false, "unsupported", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyTestSupport::ResetCore();
    HostIsolation::ResetForTest();
    AgentGlobals::Instance().HostIsolationSupported.Set(c.supported);
    CountingIsolationBackend backend;
    HostIsolation::Wiring wiring;
    wiring.backend = &backend;
    wiring.agentPid = [] { return 42; };
    wiring.monitorPeriodMs = 60000;
    ASSERT_EQ(HostIsolation::Start(std::move(wiring)), StatusCode::Success);
    ScratchDir state;
    if (!c.actions.empty()) state.Put("actions.json", c.actions);

    PolicyTestSupport::UseQuickHooks();
    PolicyHooks hooks = PolicyConfig::GetHooks();
    hooks.stateDirectory = [&state] { return state.Path() + "/"; };
    hooks.hostIsolationSupported = [&c] { return c.supported; };
    hooks.inKubernetes = [] { return false; };
    PolicyConfig::SetHooks(hooks);
    PolicyTestSupport::FillEmptySlots();
    Value::Map document;
    ASSERT_EQ(document.ParseJson(
                  R"({"revision":"1","hubrik":{"hosts":["hubrik.example"],"agent":{"id":"a"},"host":{"id":"h"}},
      "output":{"file":{"path":"/nonexistent/out.ndjson"}},"inputs":[{"id":"p","name":"isolation",
      "revision":"1","policy":{"linux":{}}}]})",
                  false),
              StatusCode::Success);
    ASSERT_EQ(PolicyTestSupport::Sign(document), StatusCode::Success);
    ASSERT_EQ(PolicyConfig::ApplyInitialConfig(document, nullptr), StatusCode::Success);
    Value::Map stored;
    PolicyConfig::CopyPolicy(stored);
    std::string status;
    stored.GetAtPath("Zivededi.policy.applied.response.configurations.host_isolation.status", status);
    EXPECT_EQ(status, c.configurationStatus);
    EXPECT_EQ(backend.enables, c.enables);
    EXPECT_EQ(backend.disables, c.disables);
    EXPECT_EQ(HostIsolation::Isolated(), c.enables > 0);
    HostIsolation::Stop();
  }
  PolicyTestSupport::ResetCore();
  HostIsolation::ResetForTest();
  AgentGlobals::Instance().HostIsolationSupported.Set(false);
}

}  // namespace
