#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "ClientFixture.h"
#include "ProcLimit.h"

namespace agent {
namespace {

TEST_F(ClientOverMTLS, ReportsAtOnceOnChangeAndWithin25Seconds) {
  Start();
  ASSERT_TRUE(agent_->WaitObserved(1));
  auto first = agent_->Observed()[0];
  EXPECT_EQ(first.token(), "fake-agent-token");
  ASSERT_TRUE(first.has_version_info());
  EXPECT_EQ(first.version_info().name(), "frame-symbolizer");
  EXPECT_EQ(first.version_info().build_hash(), "hash");
  EXPECT_EQ(first.version_info().meta().at("commit"), "abc");
  EXPECT_EQ(first.supports_size(), 0);
  EXPECT_EQ(first.units_size(), 0);

  auto expected = ExpectedOf({UnitOf("in", proto::INPUT), UnitOf("out", proto::OUTPUT, 7)});
  expected.set_features_idx(5);
  agent_->Send(expected);
  auto changes = collector_->WaitChanges(2);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].type, UnitChangedType::Added);
  EXPECT_EQ(changes[0].unit->ID(), "in");
  EXPECT_EQ(changes[1].unit->ID(), "out");
  EXPECT_EQ(changes[1].triggers, kTriggeredNothing);
  EXPECT_TRUE(Quiet(1)) << "adding units sends nothing";

  clock_->Advance(10s);
  ASSERT_FALSE(changes[1].unit->UpdateState(UnitState::Healthy, "Running", std::nullopt));
  ASSERT_TRUE(agent_->WaitObserved(2));
  auto second = agent_->Observed()[1];
  EXPECT_FALSE(second.has_version_info());
  EXPECT_EQ(second.features_idx(), 5u);
  ASSERT_EQ(second.units_size(), 2);
  EXPECT_EQ(second.units(0).id(), "in");
  EXPECT_EQ(second.units(0).state(), proto::STARTING);
  EXPECT_EQ(second.units(1).id(), "out");
  EXPECT_EQ(second.units(1).type(), proto::OUTPUT);
  EXPECT_EQ(second.units(1).config_state_idx(), 7u);
  EXPECT_EQ(second.units(1).state(), proto::HEALTHY);
  EXPECT_EQ(second.units(1).message(), "Running");

  // The state change started the 25 seconds again.
  clock_->Advance(24s);
  EXPECT_TRUE(Quiet(2));
  clock_->Advance(1s);
  ASSERT_TRUE(agent_->WaitObserved(3));
  clock_->Advance(25s);
  ASSERT_TRUE(agent_->WaitObserved(4));
  EXPECT_EQ(collector_->ErrorCount(), 0u);
}

TEST_F(ClientOverMTLS, UnitsThatLeaveOrChangeType) {
  Start();
  ASSERT_TRUE(agent_->WaitObserved(1));
  agent_->Send(ExpectedOf({UnitOf("a", proto::INPUT), UnitOf("b", proto::OUTPUT), UnitOf("c", proto::OUTPUT)}));
  ASSERT_EQ(collector_->WaitChanges(3).size(), 3u);
  // "b" comes back as an input: the output leaves, a new input arrives.
  agent_->Send(ExpectedOf({UnitOf("a", proto::INPUT, 2), UnitOf("b", proto::INPUT), UnitOf("c", proto::OUTPUT)}));
  auto changes = collector_->WaitChanges(5);
  ASSERT_EQ(changes.size(), 5u);
  EXPECT_EQ(changes[3].type, UnitChangedType::Removed);
  EXPECT_EQ(changes[3].unit->ID(), "b");
  EXPECT_EQ(changes[3].unit->Type(), UnitType::Output);
  EXPECT_EQ(changes[4].type, UnitChangedType::Added);
  EXPECT_EQ(changes[4].unit->Type(), UnitType::Input);
  ASSERT_TRUE(agent_->WaitObserved(2));
  auto report = agent_->Observed()[1];
  ASSERT_EQ(report.units_size(), 3);
  EXPECT_EQ(report.units(0).config_state_idx(), 2u) << "a new index with the same source is acknowledged";

  agent_->Send(ExpectedOf({}));
  changes = collector_->WaitChanges(8);
  ASSERT_EQ(changes.size(), 8u);
  const char* order[] = {"a", "c", "b"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(changes[5 + i].type, UnitChangedType::Removed);
    EXPECT_EQ(changes[5 + i].unit->ID(), order[i]);
  }
  ASSERT_TRUE(agent_->WaitObserved(3));
  EXPECT_EQ(agent_->Observed()[2].units_size(), 0);
}

TEST_F(ClientOverMTLS, BacksOffWhileEveryStreamFails) {
  const std::vector<int> at = {0, 1, 3, 7, 15, 31, 61, 91, 121};
  agent_->Refuse(static_cast<int>(at.size()));
  const auto start = clock_->Now();
  Start();
  // The action loop reads the clock once as its stream opens, and then not while it stays open.
  ASSERT_TRUE(agent_->WaitActionStreams(1));
  for (size_t k = 0; k < at.size(); ++k) {
    auto errors = collector_->WaitErrors(k + 1);
    ASSERT_EQ(errors.size(), k + 1);
    EXPECT_NE(errors[k].first.Message().find("refused by the script"), std::string::npos)
        << errors[k].first.Message();
    auto openings = agent_->StreamOpenings();
    ASSERT_EQ(openings.size(), k + 1);
    EXPECT_EQ(openings[k] - start, std::chrono::seconds(at[k])) << k;
    if (k + 1 == at.size()) break;
    // The loop reads the clock before and after each stream run: the run has ended and its
    // length is measured before time moves on.
    ASSERT_TRUE(clientClock_->WaitReads(2 * (k + 1) + 1));
    clock_->Advance(std::chrono::seconds(at[k + 1] - at[k]) - 1ms);
    EXPECT_FALSE(agent_->WaitStreams(k + 2, 100ms)) << "stream opened early after " << at[k];
    clock_->Advance(1ms);
  }
  // The refusals are over: the next stream stays open and reports.
  clock_->Advance(30s);
  ASSERT_TRUE(agent_->WaitObserved(1));
  EXPECT_TRUE(agent_->Observed()[0].has_version_info());
  EXPECT_EQ(collector_->ErrorCount(), at.size()) << "each failure once";
}

TEST_F(ClientOverMTLS, BrokenStreamIsReportedAndReopenedWithVersionInfo) {
  Start();
  ASSERT_TRUE(agent_->WaitObserved(1));
  agent_->Break();
  ASSERT_EQ(collector_->WaitErrors(1).size(), 1u);
  clock_->Advance(1s);
  ASSERT_TRUE(agent_->WaitObserved(2));
  EXPECT_TRUE(agent_->Observed()[1].has_version_info());
  EXPECT_EQ(agent_->StreamOpenings().size(), 2u);
  EXPECT_EQ(collector_->ErrorCount(), 1u);
}

TEST_F(ClientOverMTLS, JoinsChunkedExpectedOverTheWire) {
  Start();
  ASSERT_TRUE(agent_->WaitObserved(1));
  auto a1 = ExpectedOf({UnitOf("u1", proto::INPUT), UnitOf("u2", proto::OUTPUT)});
  a1.mutable_units_timestamp()->set_seconds(100);
  a1.set_features_idx(9);
  auto a2 = ExpectedOf({UnitOf("u3", proto::OUTPUT)});
  a2.mutable_units_timestamp()->set_seconds(100);
  auto a3 = ExpectedOf({});
  a3.mutable_units_timestamp()->set_seconds(100);
  for (const auto& m : {a1, a2, a3}) agent_->Send(m);
  auto changes = collector_->WaitChanges(3);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[2].unit->ID(), "u3");
  ASSERT_FALSE(changes[0].unit->UpdateState(UnitState::Healthy, "ok", std::nullopt));
  ASSERT_TRUE(agent_->WaitObserved(2));
  EXPECT_EQ(agent_->Observed()[1].features_idx(), 9u);
}

TEST_F(ClientOverMTLS, SplitsLargeReportsWhenTheAgentTakesChunks) {
  Connect({}, [](proto::StartUpInfo& info) {
    info.add_supports(proto::CheckinChunking);
    info.set_max_message_size(2048);
  });
  Start();
  ASSERT_TRUE(agent_->WaitObserved(1));
  const auto first = agent_->Observed()[0];
  ASSERT_EQ(first.supports_size(), 1);
  EXPECT_EQ(first.supports(0), proto::CheckinChunking);
  std::vector<proto::UnitExpected> units;
  for (int i = 0; i < 6; ++i) units.push_back(UnitOf("u" + std::to_string(i), proto::INPUT));
  agent_->Send(ExpectedOf(units));
  auto changes = collector_->WaitChanges(6);
  ASSERT_EQ(changes.size(), 6u);
  for (const auto& c : changes)
    ASSERT_FALSE(c.unit->UpdateState(UnitState::Healthy, std::string(600, 'm'), std::nullopt));
  // A report of six units of about 600 bytes goes out in pieces of at most 2048 bytes; the
  // state changes may collapse into fewer reports, but the last one holds all six.
  auto sameStamp = [](const proto::CheckinObserved& a, const proto::CheckinObserved& b) {
    return a.units_timestamp().seconds() == b.units_timestamp().seconds() &&
           a.units_timestamp().nanos() == b.units_timestamp().nanos();
  };
  auto healthyInSequence = [&](const std::vector<proto::CheckinObserved>& observed, size_t end) {
    int healthy = 0;
    for (size_t i = 0; i < end; ++i) {
      if (!sameStamp(observed[i], observed[end])) continue;
      for (const auto& u : observed[i].units()) healthy += u.state() == proto::HEALTHY;
    }
    return healthy;
  };
  ASSERT_TRUE(agent_->WaitObservedUntil([&](const auto& observed) {
    for (size_t i = 1; i < observed.size(); ++i) {
      if (observed[i].has_units_timestamp() && observed[i].units_size() == 0 &&
          healthyInSequence(observed, i) == 6)
        return true;
    }
    return false;
  }));
  const auto observed = agent_->Observed();
  for (size_t i = 0; i < observed.size(); ++i) EXPECT_LE(observed[i].ByteSizeLong(), 2048u) << i;
  EXPECT_EQ(collector_->ErrorCount(), 0u);
}

TEST_F(ClientOverMTLS, ProcessorLimitFollowsTheComponent) {
  const size_t all = StartupProcs();
  if (all < 3) GTEST_SKIP() << "needs three processors, has " << all;
  Start();
  ASSERT_TRUE(agent_->WaitObserved(1));
  auto limited = ExpectedOf({UnitOf("in", proto::INPUT)});
  limited.mutable_component()->mutable_limits()->set_go_max_procs(2);
  agent_->Send(limited);
  ASSERT_EQ(collector_->WaitChanges(1).size(), 1u);
  EXPECT_EQ(CurrentProcs(), 2u);
  auto restored = ExpectedOf({UnitOf("in", proto::INPUT)});
  restored.mutable_component()->mutable_limits()->set_go_max_procs(0);
  restored.set_component_idx(2);
  agent_->Send(restored);
  // No unit changes: wait for the report that carries the new component index.
  ASSERT_FALSE(client_->UnitChanges().Receive(0ms));
  for (int i = 0; i < 100 && CurrentProcs() != all; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(CurrentProcs(), all);
  ASSERT_FALSE(SetMaxProcs(0));
}

TEST(ClientOverUnixSocket, ReportsOverMutualTLS) {
  auto clock = std::make_shared<trovex::ManualClock>();
  const auto path = std::filesystem::temp_directory_path() / ("fake-agent-" + std::to_string(getpid()) + ".sock");
  testpeer::FakeAgent agent({.tls = true, .unixPath = path.string(), .clock = clock});
  std::istringstream in(agent.StartUpInfo().SerializeAsString());
  NewV2Result made = NewV2FromReader(in, "frame-symbolizer", {}, "hash", {WithClock(clock)});
  ASSERT_FALSE(made.error);
  {
    Collector collector(*made.client, clock);
    ASSERT_FALSE(made.client->Start(trovex::Context::Background()));
    EXPECT_TRUE(agent.WaitObserved(1));
    made.client->Stop();
    EXPECT_EQ(collector.ErrorCount(), 0u);
  }
  std::filesystem::remove(path);
}

TEST(ClientTrust, AgentWithAnotherCertificateAuthorityIsRefused) {
  auto clock = std::make_shared<trovex::ManualClock>();
  testpeer::FakeAgent agent({.clock = clock});
  testpeer::Pki stranger;
  for (const std::string& roots : {stranger.CaCertificate(), std::string("no certificate at all")}) {
    proto::StartUpInfo info = agent.StartUpInfo();
    info.set_ca_cert(roots);
    std::istringstream in(info.SerializeAsString());
    NewV2Result made = NewV2FromReader(in, "frame-symbolizer", {}, "hash", {WithClock(clock)});
    ASSERT_FALSE(made.error);
    Collector collector(*made.client, clock);
    ASSERT_FALSE(made.client->Start(trovex::Context::Background()));
    // Both streams fail their handshake; the Actions stream may also report its refused first send.
    auto isUnavailable = [](const Error& e) { return e.Message().rfind("rpc error: code = Unavailable", 0) == 0; };
    const auto errors = collector.WaitErrorsUntil([&](const auto& list) {
      return std::count_if(list.begin(), list.end(), [&](const auto& e) { return isUnavailable(e.first); }) >= 2;
    });
    made.client->Stop();
    int unavailable = 0;
    for (const auto& [error, at] : errors) {
      unavailable += isUnavailable(error);
      EXPECT_TRUE(isUnavailable(error) || error.Message() == "EOF") << error.Message();
    }
    EXPECT_EQ(unavailable, 2) << roots;
    EXPECT_TRUE(agent.Observed().empty());
    EXPECT_TRUE(agent.ActionResponses().empty());
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The first report of a stream, byte for byte: token, then version information even with
// nothing else set, no process id.
TEST(ClientWire, GoldenBytesOfTheFirstReport) {
  struct Case {
    bool chunking;
    std::string want;
  };
  const Case cases[] = {
      {false, "0a0174" "1a0e" "0a016e" "1a06" "0a016b" "120176" "220168"},
      {true, "0a0174" "1a0e" "0a016e" "1a06" "0a016b" "120176" "220168" "420100"},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<trovex::ManualClock>();
    testpeer::FakeAgent agent({.tls = true, .unixPath = {}, .clock = clock, .token = "t"});
    proto::StartUpInfo info = agent.StartUpInfo();
    if (c.chunking) info.add_supports(proto::CheckinChunking);
    std::istringstream in(info.SerializeAsString());
    NewV2Result made = NewV2FromReader(in, "n", {{"k", "v"}}, "h", {WithClock(clock)});
    ASSERT_FALSE(made.error);
    Collector collector(*made.client, clock);
    ASSERT_FALSE(made.client->Start(trovex::Context::Background()));
    ASSERT_TRUE(agent.WaitObserved(1));
    made.client->Stop();
    EXPECT_EQ(Hex(agent.Observed()[0].SerializeAsString()), c.want) << c.chunking;
  }
}

}  // namespace
}  // namespace agent
