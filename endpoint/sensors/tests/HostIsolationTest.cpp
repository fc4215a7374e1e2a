#include "HostIsolation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "PolicyHostIsolation.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "Value.h"

namespace {

// Records what the component asks of the kernel side; each answer can be made to fail.
class RecordingIsolationBackend : public IsolationBackend {
 public:
  StatusCode Enable() override {
    calls.push_back("enable");
    return enableStatus;
  }
  StatusCode Disable(bool all) override {
    calls.push_back(all ? "disable-all" : "disable");
    return disableStatus;
  }
  StatusCode SetSubnets(const SubnetList& subnets) override {
    calls.push_back("subnets:" + std::to_string(subnets.size()));
    lastSubnets = subnets;
    return StatusCode::Success;
  }
  StatusCode SetPids(const std::vector<int64_t>& pids) override {
    calls.push_back("pids:" + HostIsolationLists::FormatPids(pids));
    return StatusCode::Success;
  }
  void Shutdown() override { calls.push_back("shutdown"); }

  std::vector<std::string> calls;
  SubnetList lastSubnets;
  StatusCode enableStatus = StatusCode::Success;
  StatusCode disableStatus = StatusCode::Success;
};

class HostIsolationComponentTest : public testing::Test {
 protected:
  void SetUp() override {
    HostIsolation::ResetForTest();
    AgentGlobals::Instance().HostIsolationSupported.Set(true);
    HostIsolation::Wiring wiring;
    wiring.orphaned = [this] { return orphaned_.load(); };
    wiring.agentPid = [this] { return agentPid_.load(); };
    wiring.setWanted = [this](bool wanted) { wanted_ = wanted; };
    wiring.notify = [this](int32_t action) { notifications_.push_back(action); };
    wiring.listProcesses = [](std::vector<PlatformProcesses::ProcessInfo>& list) {
      PlatformProcesses::ProcessInfo child;
      child.pid = 501;
      child.parentPid = 500;
      list.push_back(child);
      return StatusCode::Success;
    };
    wiring.backend = &backend_;
    wiring.monitorPeriodMs = 60000;
    ASSERT_EQ(HostIsolation::Start(std::move(wiring)), StatusCode::Success);
  }
  void TearDown() override {
    HostIsolation::Stop();
    HostIsolation::ResetForTest();
    AgentGlobals::Instance().HostIsolationSupported.Set(false);
    PolicyTestSupport::ResetCore();
  }

  // One configure pass; the status and message of action 20.
  std::pair<std::string, std::string> Pass(bool allowed, bool enabled,
                                           const std::string& exceptions = R"({"entries":[]})") {
    auto section = std::make_shared<PolicyHostIsolation>();
    section->allowed = allowed;
    section->isolationEnabled = enabled;
    Value::Map response;
    const ArtifactMap artifacts = {{HostIsolationLists::kExceptionListArtifact, exceptions}};
    EXPECT_EQ(HostIsolation::Configure(section, artifacts, response), StatusCode::Success);
    return {PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureHostIsolation),
            PolicyTestSupport::ActionMessage(response, "configure_host_isolation")};
  }

  bool Called(const std::string& call) const {
    for (const std::string& c : backend_.calls) {
      if (c == call) return true;
    }
    return false;
  }

  RecordingIsolationBackend backend_;
  std::atomic<bool> orphaned_{false};
  std::atomic<int32_t> agentPid_{500};
  std::atomic<bool> wanted_{false};
  std::vector<int32_t> notifications_;
};

TEST_F(HostIsolationComponentTest, AdvancedPolicySwitchOnlyReportsInTheFlippingPass) {
  struct Step {
    bool allowed, enabled;
    std::string status, message;
    bool isolatedAfter;
    bool kernelTouched;
  };
  const Step steps[] = {
      {true, true, "success", "Host is isolated", true, true},
      {false, true, "unsupported", "Host isolation is disallowed by advanced policy", true, false},
      {false, false, "", "(none)", true, false},
      {true, false, "success", "Host isolation is allowed by advanced policy", true, false},
      {true, false, "success", "Host is not isolated", false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    backend_.calls.clear();
    const auto [status, message] = Pass(step.allowed, step.enabled);
    EXPECT_EQ(status, step.status);
    if (step.status == "success" && step.message.rfind("Host is", 0) == 0)
      EXPECT_NE(message.find(step.message), std::string::npos) << message;
    else
      EXPECT_EQ(message, step.message);
    EXPECT_EQ(HostIsolation::Isolated(), step.isolatedAfter);
    EXPECT_EQ(!backend_.calls.empty(), step.kernelTouched);
  }
  EXPECT_EQ(notifications_, (std::vector<int32_t>{3, 4}));
}

TEST_F(HostIsolationComponentTest, TheFirstDisallowedPassReportsOnceAndLaterOnesNothing) {
  EXPECT_EQ(Pass(false, false).second, "Host isolation is disallowed by advanced policy");
  EXPECT_EQ(Pass(false, false).first, "");
  EXPECT_EQ(Pass(false, true).first, "");
  EXPECT_TRUE(backend_.calls.empty());
  const HostIsolationFlags flags = AgentGlobals::Instance().HostIsolation.Get();
  EXPECT_FALSE(flags.configurationInEffect);
}

TEST_F(HostIsolationComponentTest, NotificationsOnlyForAChangeOfTheIsolatedFlag) {
  struct Case {
    std::string what;
    std::vector<bool> enabledPasses;
    StatusCode enableStatus;
    std::vector<int32_t> notifications;
    bool isolated;
  };
  const Case cases[] = {
      {"isolate twice", {true, true}, StatusCode::Success, {3}, true},
      {"release while released", {false, false}, StatusCode::Success, {}, false},
      {"isolate then release", {true, false}, StatusCode::Success, {3, 4}, false},
      {"failed isolate", {true}, StatusCode::ExternalFailure, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostIsolation::Stop();
    HostIsolation::ResetForTest();
    notifications_.clear();
    backend_ = RecordingIsolationBackend();
    backend_.enableStatus = c.enableStatus;
    HostIsolation::Wiring wiring;
    wiring.backend = &backend_;
    wiring.agentPid = [] { return 500; };
    wiring.notify = [this](int32_t action) { notifications_.push_back(action); };
    wiring.monitorPeriodMs = 60000;
    ASSERT_EQ(HostIsolation::Start(std::move(wiring)), StatusCode::Success);
    for (bool enabled : c.enabledPasses) Pass(true, enabled);
    EXPECT_EQ(notifications_, c.notifications);
    EXPECT_EQ(HostIsolation::Isolated(), c.isolated);
    EXPECT_EQ(AgentGlobals::Instance().HostIsolation.Get().isolated, c.isolated);
  }
}

TEST_F(HostIsolationComponentTest, AnOrphanedEndpointIsReleasedAndIsolatedAgainOnReturn) {
  EXPECT_EQ(Pass(true, true).first, "success");
  EXPECT_TRUE(wanted_);
  orphaned_ = true;
  const auto [status, message] = Pass(true, true);
  EXPECT_EQ(status, "failure");
  EXPECT_NE(message.find("Host is not isolated because it is orphaned"), std::string::npos) << message;
  EXPECT_FALSE(HostIsolation::Isolated());
  orphaned_ = false;
  EXPECT_EQ(Pass(true, true).first, "success");
  EXPECT_TRUE(HostIsolation::Isolated());
  EXPECT_EQ(notifications_, (std::vector<int32_t>{3, 4, 3}));
}

TEST_F(HostIsolationComponentTest, AReleaseThatFailsWhileOrphanedSaysTheHostStaysIsolated) {
  Pass(true, true);
  orphaned_ = true;
  backend_.disableStatus = StatusCode::ExternalFailure;
  const auto [status, message] = Pass(true, true);
  EXPECT_EQ(status, "failure");
  EXPECT_NE(message.find("Host isolation failed to disable due to becoming orphaned (currently isolated)"),
            std::string::npos)
      << message;
  EXPECT_TRUE(HostIsolation::Isolated());
}

TEST_F(HostIsolationComponentTest, PassesWithoutConfigurationOrSupportLeaveTheKernelAlone) {
  Value::Map response;
  EXPECT_EQ(HostIsolation::Configure(nullptr, {}, response), StatusCode::Success);
  EXPECT_EQ(PolicyTestSupport::ActionMessage(response, "configure_host_isolation"),
            "Host isolation configuration is invalid");
  HostIsolationFlags flags = AgentGlobals::Instance().HostIsolation.Get();
  EXPECT_FALSE(flags.configurationIsolates);
  EXPECT_TRUE(flags.configurationInEffect);

  AgentGlobals::Instance().HostIsolationSupported.Set(false);
  EXPECT_EQ(Pass(true, true), (std::pair<std::string, std::string>{"unsupported", "Host isolation is not supported"}));
  flags = AgentGlobals::Instance().HostIsolation.Get();
  EXPECT_TRUE(flags.configurationIsolates);
  EXPECT_TRUE(backend_.calls.empty());
}

TEST_F(HostIsolationComponentTest, ExceptionsAreParsedAndABadValueIsReportedWhileTheRestApply) {
  const std::string list =
      R"({"entries":[{"entries":[{"value":"192.0.2.3/32"},{"value":"10.0.0.1/33"},{"value":"198.51.100.0/24"}]},)"
      R"("not an object"]})";
  const auto [status, message] = Pass(true, false, list);
  EXPECT_EQ(status, "failure");
  EXPECT_NE(message.find("Host isolation failed to parse and apply exception 10.0.0.1/33"), std::string::npos)
      << message;
  ASSERT_EQ(backend_.lastSubnets.size(), 2u);
  EXPECT_EQ(Ip::PrefixLength(backend_.lastSubnets[1]->mask), 24u);
  // A list that cannot be read keeps the applied one: no new subnets go down.
  backend_.calls.clear();
  Pass(true, false, "not json");
  EXPECT_FALSE(Called("subnets:0"));
  EXPECT_FALSE(Called("subnets:2"));
}

TEST_F(HostIsolationComponentTest, IsolatingLoadsTheAgentAndItsChildrenAndStopLiftsIt) {
  Pass(true, true);
  EXPECT_TRUE(Called("pids:[500, 501]"));
  EXPECT_EQ(HostIsolation::AllowedPidsForTest(), (std::vector<int64_t>{500, 501}));
  // The same list again is not written again.
  backend_.calls.clear();
  HostIsolation::UpdateAllowedPids(false);
  EXPECT_TRUE(backend_.calls.empty());
  // The agent gone: the maps keep what they hold until it reports again.
  agentPid_ = 0;
  HostIsolation::UpdateAllowedPids(false);
  EXPECT_TRUE(backend_.calls.empty());
  EXPECT_TRUE(HostIsolation::AllowedPidsForTest().empty());
  agentPid_ = 600;
  HostIsolation::UpdateAllowedPids(false);
  EXPECT_TRUE(Called("pids:[600]"));
  HostIsolation::Stop();
  EXPECT_TRUE(Called("shutdown"));
  EXPECT_TRUE(HostIsolation::Isolated());
}

}  // namespace
