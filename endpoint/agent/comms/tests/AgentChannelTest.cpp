// The channel against the fake management agent, found through a bootstrap socket.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "AgentComms.h"
#include "AgentStreams.h"
#include "ConnectedAgent.h"
#include "FakeAgent.h"
#include "HostIsolationHook.h"
#include "InstallPaths.h"
#include "support/AgentTestSupport.h"
#include "support/LogCapture.h"
#include "support/ScratchDir.h"

namespace {

using agenttest::BootstrapPeer;
using agenttest::RecordingHost;
using agenttest::Signer;
using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AgentChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    AgentComms::ResetForTest();
    AgentComms::Comms().timings = agenttest::ShortTimings();
    AgentComms::Comms().bootstrapPaths = {dir / "first.sock", dir / "second.sock"};
    host->diagnostics = {{"endpoint.log", "the log", "text/plain", "line\n"},
                         {"policy.json", "the policy", "application/json", "{}"}};
    AgentComms::SetHost(host);
    ASSERT_EQ(AgentComms::Init(), 0);
  }
  void TearDown() override {
    AgentComms::Shutdown();
    AgentComms::SetHost(nullptr);
  }

  void Start() { ASSERT_EQ(AgentComms::StartConnectionThread(), 0); }

  proto::CheckinExpected SignedConfiguration() {
    const std::string data = R"({"signing_key":")" + signer.PublicKeyBase64() + R"("})";
    const std::string json = R"({"policy":{"id":"p1","revision":"7"},"signed":)" + signer.SignedBlock(data) + "}";
    proto::CheckinExpected message;
    auto* input = message.add_units();
    input->set_id("endpoint-in");
    input->set_type(proto::INPUT);
    input->set_state(proto::HEALTHY);
    input->mutable_config()->set_type("endpoint");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, input->mutable_config()->mutable_source()).ok());
    auto* output = message.add_units();
    output->set_id("endpoint-out");
    output->set_type(proto::OUTPUT);
    output->set_state(proto::HEALTHY);
    output->mutable_config()->set_type("trovex");
    (*output->mutable_config()->mutable_source()->mutable_fields())["hosts"].set_string_value("h:9200");
    message.set_features_idx(1);
    return message;
  }

  static bool Healthy(const proto::CheckinObserved& observed) {
    return observed.units_size() == 2 && observed.units(0).state() == proto::HEALTHY &&
           observed.units(0).message().rfind("Applied policy 'policy p1'", 0) == 0;
  }

  proto::ActionRequest Diagnostics(const std::string& id, const std::string& params,
                                   proto::ActionRequest::Level level = proto::ActionRequest::COMPONENT) {
    proto::ActionRequest request;
    request.set_id(id);
    request.set_type(proto::ActionRequest::DIAGNOSTICS);
    request.set_level(level);
    request.set_params(params);
    return request;
  }

  ScratchDir dir;
  Signer signer;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
};

TEST_F(AgentChannelTest, ChecksInAppliesReportsAnswersAndStops) {
  agent::testpeer::FakeAgent agent;
  BootstrapPeer peer(dir / "second.sock", agent.StartUpInfo().SerializeAsString());
  agent.Send(SignedConfiguration());
  std::mutex lock;
  std::vector<int32_t> seen;
  AgentComms::RegisterConnectionCallback("recorder", [](int32_t) {});
  AgentComms::RegisterConnectionCallback("recorder", [&](int32_t pid) {
    std::lock_guard locked(lock);
    seen.push_back(pid);
  });
  Start();

  ASSERT_TRUE(agent.WaitObservedUntil([](const auto& all) { return !all.empty() && Healthy(all.back()); }));
  {
    std::lock_guard locked(lock);
    EXPECT_EQ(seen, std::vector<int32_t>{AgentComms::Comms().agentPid.load()}) << "the replaced callback is gone";
  }
  EXPECT_EQ(AgentComms::ConnectedAgentPid.load(), AgentComms::Comms().agentPid.load());
  EXPECT_EQ(host->Applied(), 1);
  // The key is replaced after the report that the agent has already seen.
  EXPECT_TRUE(Eventually([&] { return AgentComms::GetVerificationKey() == signer.PublicKeyDer(); }));
  EXPECT_TRUE(AgentComms::Comms().connected);
  EXPECT_GT(AgentComms::Comms().agentPid, 0);
  EXPECT_EQ(agent.Observed().front().token(), "fake-agent-token");

  agent.SendAction(Diagnostics("d-1", R"({"additional_metrics":["cpu"]})"));
  agent.SendAction(Diagnostics("d-2", R"({"additional_metrics":["CPU"]})"));
  agent.SendAction(Diagnostics("d-3", "not json", proto::ActionRequest::ALL));
  ASSERT_TRUE(agent.WaitActionResponses(4));
  const auto responses = agent.ActionResponses();
  EXPECT_EQ(responses[0].second.id(), "init");
  EXPECT_EQ(responses[0].second.token(), "fake-agent-token");
  ASSERT_EQ(responses[1].second.diagnostic_size(), 2);
  EXPECT_EQ(responses[1].second.diagnostic(0).filename(), "endpoint.log");
  EXPECT_EQ(responses[1].second.diagnostic(0).content(), "line\n");
  EXPECT_EQ(responses[1].second.diagnostic(1).content_type(), "application/json");
  EXPECT_EQ(responses[3].second.result(), R"({"ack": true})");
  EXPECT_EQ(responses[3].second.diagnostic_size(), 0);
  EXPECT_EQ(host->diagnosticsCpu, (std::vector<bool>{false, true}));

  AgentComms::Shutdown();
  EXPECT_FALSE(AgentComms::Comms().connectionThread.IsRunning());
  EXPECT_EQ(AgentComms::Comms().connectionResult, 0);
  EXPECT_EQ(AgentComms::ConnectedAgentPid.load(), -1);
  EXPECT_EQ(seen.size(), 1u) << "the stop removes the callbacks before the teardown";
  // The agent may record the last words after the stop has returned; nothing follows them.
  ASSERT_TRUE(agent.WaitObservedUntil([](const auto& all) {
    return all.back().units_size() == 2 && all.back().units(0).state() == proto::STOPPED;
  }));
  const proto::CheckinObserved last = agent.Observed().back();
  EXPECT_EQ(last.units(1).state(), proto::STOPPED);
  EXPECT_EQ(last.units(0).message(), "Zivededi is stopped");
}

TEST_F(AgentChannelTest, BrokenStreamsAreOpenedAgainAndErrorsReported) {
  agent::testpeer::FakeAgent agent;
  BootstrapPeer peer(dir / "first.sock", agent.StartUpInfo().SerializeAsString());
  Start();
  ASSERT_TRUE(agent.WaitStreams(1));
  ASSERT_TRUE(agent.WaitActionResponses(1));
  agent.Break();
  agent.BreakActions();
  ASSERT_TRUE(agent.WaitStreams(2));
  ASSERT_TRUE(agent.WaitActionResponses(2));
  const auto responses = agent.ActionResponses();
  EXPECT_EQ(responses[1].first, 1);
  EXPECT_EQ(responses[1].second.id(), "init");

  agent.Send(SignedConfiguration());
  ASSERT_TRUE(agent.WaitObservedUntil([](const auto& all) { return !all.empty() && Healthy(all.back()); }));
  AgentComms::SetCheckinError(-273);
  ASSERT_TRUE(agent.WaitObservedUntil([](const auto& all) {
    const auto& last = all.back();
    return last.units_size() == 2 && last.units(0).state() == proto::DEGRADED &&
           last.units(0).payload().fields().at("error").struct_value().fields().at("code").number_value() == -273;
  }));
  AgentComms::ClearCheckinErrors();
}

TEST_F(AgentChannelTest, BootstrapFailuresAreLoggedAndRetried) {
  agent::testpeer::FakeAgent agent;
  proto::StartUpInfo noAddress = agent.StartUpInfo();
  noAddress.clear_addr();
  struct Case {
    const char* name;
    std::string payload;
    BootstrapPeer::Mode mode;
    uid_t uid;
    const char* line;
  };
  const Case cases[] = {
      {"NotRoot", agent.StartUpInfo().SerializeAsString(), BootstrapPeer::Mode::Write, 65534,
       "Unable to retrieve connection info from Agent(Agent is not running as root)"},
      {"NoData", "", BootstrapPeer::Mode::Write, 0, "Unable to retrieve connection info from Agent(Invalid format)"},
      {"Silent", "", BootstrapPeer::Mode::Silent, 0, "Unable to retrieve connection info from Agent(Invalid format)"},
      {"Garbage", std::string("\xff\xff\xff", 3), BootstrapPeer::Mode::Write, 0,
       "Unable to retrieve connection info from Agent(Invalid format)"},
      {"EmptyAddress", noAddress.SerializeAsString(), BootstrapPeer::Mode::Write, 0,
       "Agent did not specify a connection address.  Retrying."},
  };
  for (const Case& c : cases) {
    SetUp();
    LogCapture log;
    BootstrapPeer peer(dir / "first.sock", c.payload, c.mode, c.uid);
    Start();
    EXPECT_TRUE(Eventually([&] { return log.Count(c.line) >= 2; })) << c.name;
    EXPECT_FALSE(AgentComms::Comms().connected) << c.name;
    if (c.uid != 0) {
      EXPECT_EQ(AgentComms::Comms().agentPid, -1) << c.name;
    }
    EXPECT_TRUE(agent.Observed().empty()) << c.name;
    AgentComms::Shutdown();
    EXPECT_FALSE(AgentComms::Comms().connectionThread.IsRunning()) << c.name;
  }
}

// The agent lives beside the endpoint's install directory, whatever its root.
TEST(BootstrapPathsTest, FollowTheInstallBase) {
  InstallLib::SetInstallRoot("/srv/base/Zivededi/");
  const auto moved = AgentComms::DefaultBootstrapPaths();
  InstallLib::SetInstallRoot("");
  EXPECT_EQ(AgentComms::DefaultBootstrapPaths(),
            (std::vector<std::string>{"/opt/Norvane/Agent/.nvaci.sock", "/var/lib/norvane-agent/.nvaci.sock"}));
  EXPECT_EQ(moved, (std::vector<std::string>{"/srv/base/Agent/.nvaci.sock", "/var/lib/norvane-agent/.nvaci.sock"}));
}

TEST_F(AgentChannelTest, SilentPeerIsGivenUpAfterOneQuietRead) {
  AgentComms::Comms().timings.bootstrapReadMs = 300;
  BootstrapPeer peer(dir / "first.sock", "", BootstrapPeer::Mode::Silent);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  Start();
  ASSERT_TRUE(Eventually([&] { return log.Count("Unable to retrieve connection info from Agent(Invalid format)") >= 2; }));
  // Five quiet reads per bootstrap would take at least 3 s for two of them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(AgentChannelTest, StopDuringASilentRead) {
  AgentComms::Comms().timings.bootstrapReadMs = 10000;
  BootstrapPeer peer(dir / "first.sock", "", BootstrapPeer::Mode::Silent);
  Start();
  ASSERT_TRUE(Eventually([&] { return peer.Connections() >= 1; }));
  std::this_thread::sleep_for(50ms);
  const auto before = std::chrono::steady_clock::now();
  AgentComms::Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(AgentChannelTest, MissingCredentialsEndTheThread) {
  agent::testpeer::FakeAgent agent;
  proto::StartUpInfo info = agent.StartUpInfo();
  info.clear_peer_key();
  BootstrapPeer peer(dir / "first.sock", info.SerializeAsString());
  Start();
  ASSERT_TRUE(Eventually([] { return AgentComms::Comms().connectionThread.GetState() == Thread::Finished; }));
  AgentComms::Shutdown();
  EXPECT_EQ(AgentComms::Comms().connectionResult, -130);
}

TEST_F(AgentChannelTest, ChannelThatNeverGetsReady) {
  agent::testpeer::FakeAgent agent;
  proto::StartUpInfo info = agent.StartUpInfo();
  info.set_addr("unix:" + (dir / "nobody.sock"));
  BootstrapPeer peer(dir / "first.sock", info.SerializeAsString());
  AgentComms::Comms().timings.readyDeadlineMs = 100;
  LogCapture log;
  Start();
  // Three failed attempts with the retry waits between them: longer than the default on two
  // loaded cores.
  ASSERT_TRUE(Eventually(
      [&] {
        return log.Count("Connection to Agent failed 3 times consecutively. Exposing GRPC log") == 1;
      },
      60s));
  EXPECT_TRUE(AgentComms::GrpcLogExposed());
  EXPECT_GE(log.Count("Agent GRPC connection failed to establish within deadline"), 3u);
  EXPECT_TRUE(Eventually([&] { return log.Count("GRPC ") > 0; })) << "gRPC's own records reach the log";
}

TEST_F(AgentChannelTest, StopDuringTheReadyWait) {
  agent::testpeer::FakeAgent agent;
  proto::StartUpInfo info = agent.StartUpInfo();
  info.set_addr("unix:" + (dir / "nobody.sock"));
  BootstrapPeer peer(dir / "first.sock", info.SerializeAsString());
  LogCapture log;
  Start();
  ASSERT_TRUE(Eventually([&] { return log.Count("Waiting for agent GRPC connection to be READY") > 0; }));
  const auto before = std::chrono::steady_clock::now();
  AgentComms::Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(AgentComms::Comms().connectionResult, 0);
  EXPECT_EQ(log.Count("Connection context done."), 0u);
}

TEST_F(AgentChannelTest, OneOrphanReportAfterTheThreshold) {
  AgentComms::Comms().timings.connectRetryMs = 0;
  AgentComms::Comms().timings.bootstrapFailureMs = 0;
  LogCapture log;
  Start();
  ASSERT_TRUE(Eventually([&] { return log.Count("Unable to retrieve connection info from Agent") >= 45; }, 30s));
  EXPECT_EQ(log.Count("Connection to Agent failed 41 times. Reporting orphaned status to Hubrik."), 1u);
  EXPECT_EQ(log.Count("Reporting orphaned status"), 1u);
  EXPECT_EQ(host->unenrolls, 1);
}

// Isolation in force is suspended once the endpoint is orphaned, and comes back with the agent.
TEST_F(AgentChannelTest, AnOrphanedEndpointSuspendsIsolationUntilTheAgentIsBack) {
  HostIsolationHook::ResetForTest();
  HostIsolationHook::SetIsolationInForce(true);
  ASSERT_EQ(HostIsolationHook::Start(), 0);
  AgentComms::Comms().timings.connectRetryMs = 0;
  AgentComms::Comms().timings.bootstrapFailureMs = 0;
  LogCapture log;
  Start();
  ASSERT_TRUE(Eventually([&] { return log.Count("Unable to retrieve connection info from Agent") >= 45; }, 30s));
  EXPECT_TRUE(HostIsolationHook::Orphaned());
  EXPECT_EQ(log.Count("Disabling host isolation because Zivededi became orphaned; reapplying policy"), 1u);
  {
    std::lock_guard locked(host->lock);
    EXPECT_EQ(host->reloads, std::vector<std::string>{"reapply"}) << "once per orphaned period";
  }

  agent::testpeer::FakeAgent agent;
  BootstrapPeer peer(dir / "first.sock", agent.StartUpInfo().SerializeAsString());
  ASSERT_TRUE(Eventually([&] { return !HostIsolationHook::Orphaned(); }));
  EXPECT_EQ(HostIsolationHook::AgentPid(), AgentComms::Comms().agentPid.load());
  EXPECT_EQ(log.Count("Agent connection restored, reenabling host isolation; reapplying policy"), 1u);
  HostIsolationHook::Stop();
  HostIsolationHook::ResetForTest();
}

// The vault undid an upgrade seal whose upgrade never came: the next report applies the last
// expected configuration again over what the vault gave back.
TEST_F(AgentChannelTest, ATimedOutUpgradeSealBringsTheExpectedConfigurationBack) {
  agent::testpeer::FakeAgent agent;
  BootstrapPeer peer(dir / "first.sock", agent.StartUpInfo().SerializeAsString());
  agent.Send(SignedConfiguration());
  Start();
  ASSERT_TRUE(agent.WaitObservedUntil([](const auto& all) { return !all.empty() && Healthy(all.back()); }));
  ASSERT_EQ(host->Applied(), 1);
  const std::string applied = host->Stored();
  {
    std::lock_guard locked(host->lock);
    host->stored = R"({"revision":"1"})";
    host->sealRestored = true;
  }
  ASSERT_TRUE(Eventually([&] { return host->Applied() == 2; }));
  EXPECT_EQ(host->Stored(), applied);
  EXPECT_FALSE(AgentComms::AgentConnectionInfo::Instance().forceReprocess.load()) << "the rebuild consumed it";
}

}  // namespace
