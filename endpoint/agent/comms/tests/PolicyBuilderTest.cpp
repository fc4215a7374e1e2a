#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "AgentComms.h"
#include "AgentGlobals.h"
#include "AgentStreams.h"
#include "AgentSignature.h"
#include "PolicyConfig.h"
#include "support/LogCapture.h"
#include "Value.h"
#include "support/AgentTestSupport.h"
#include "support/RecordingContext.h"

namespace {

using agenttest::RecordingContext;
using agenttest::RecordingHost;
using agenttest::Signer;

class PolicyBuilderTest : public testing::Test {
 protected:
  void SetUp() override {
    AgentComms::ResetForTest();
    AppliedPolicyState::Set({});
    AgentComms::SetHost(host);
  }
  void TearDown() override { AgentComms::SetHost(nullptr); }

  // An input unit whose source carries the policy and a block signed by `signer`.
  proto::UnitExpected Input(const Signer& by, const std::string& policyId = "p1",
                            const std::string& revision = "3", const std::string& id = "in-1",
                            const std::string& nextKey = "") {
    const std::string data = R"({"signing_key":")" + (nextKey.empty() ? signer.PublicKeyBase64() : nextKey) +
                             R"(","policy":")" + policyId + R"("})";
    return InputWithData(by, data, policyId, revision, id);
  }

  proto::UnitExpected InputWithData(const Signer& by, const std::string& data, const std::string& policyId,
                                    const std::string& revision = "3", const std::string& id = "in-1") {
    const std::string json = R"({"policy":{"id":")" + policyId + R"(","revision":")" + revision +
                             R"("},"hubrik":{"host":"h"},"queue":{"mem":{"events":8}},"signed":)" +
                             by.SignedBlock(data) + "}";
    proto::UnitExpected unit;
    unit.set_id(id);
    unit.set_type(proto::INPUT);
    unit.set_state(proto::HEALTHY);
    unit.set_log_level(proto::INFO);
    unit.mutable_config()->set_type("endpoint");
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, unit.mutable_config()->mutable_source()).ok());
    return unit;
  }

  static proto::UnitExpected Output(const std::string& host = "https://db:9200") {
    proto::UnitExpected unit;
    unit.set_id("out-1");
    unit.set_type(proto::OUTPUT);
    unit.set_state(proto::HEALTHY);
    unit.mutable_config()->set_type("trovex");
    (*unit.mutable_config()->mutable_source()->mutable_fields())["hosts"].set_string_value(host);
    return unit;
  }

  static proto::CheckinExpected Message(std::initializer_list<proto::UnitExpected> units, uint64_t features = 1) {
    proto::CheckinExpected message;
    for (const auto& unit : units) *message.add_units() = unit;
    message.set_features_idx(features);
    return message;
  }

  StatusCode Process(const proto::CheckinExpected& message) {
    return AgentComms::ProcessCheckinExpected(context, message);
  }

  Value::Map Stored() {
    Value::Map document;
    EXPECT_EQ(document.ParseJson(host->Stored(), false), 0) << host->Stored();
    return document;
  }

  // The first configuration, accepted without a key; it brings signer's key.
  void Accept() {
    accepted = Input(signer);
    ASSERT_EQ(Process(Message({accepted, Output()})), 0);
    ASSERT_EQ(host->Applied(), 1);
    context.reports.clear();
  }

  Signer signer;
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  RecordingContext context{"tok"};
  proto::UnitExpected accepted;
};

TEST_F(PolicyBuilderTest, FirstConfigurationIsStoredAppliedAndReportedHealthy) {
  ASSERT_EQ(Process(Message({Input(signer), Output()})), 0);
  Value::Map stored = Stored();
  Value::Map storedInput;
  Value::Map data;
  ASSERT_EQ(stored.GetMapFromArray("inputs", 0, storedInput), 0);
  EXPECT_EQ(AgentComms::VerifySigned(signer.PublicKeyDer(), storedInput, data, false), 0)
      << "the stored copy keeps its signature, so it can be checked again when it is applied";
  std::string text;
  EXPECT_EQ(stored.GetAtPath("inputs[0].policy.id", text), 0);
  EXPECT_EQ(text, "p1");
  EXPECT_NE(stored.GetAtPath("inputs[0].policy.revision", text), 0) << "moved to the top";
  EXPECT_EQ(stored.GetAtPath("revision", text), 0);
  EXPECT_EQ(text, "3");
  EXPECT_EQ(stored.GetAtPath("hubrik.agent.logging.level", text), 0);
  EXPECT_EQ(text, "info");
  EXPECT_EQ(stored.GetAtPath("queue.mem.events", text), 0);
  EXPECT_FALSE(stored.GetAtPath("inputs[0].queue", text) == 0);
  EXPECT_EQ(stored.GetAtPath("output.trovex.hosts", text), 0);
  EXPECT_EQ(text, "https://db:9200");
  bool fqdn = true;
  EXPECT_EQ(stored.GetAtPath("features.fqdn.enabled", fqdn), 0);
  EXPECT_FALSE(fqdn);
  EXPECT_EQ(host->Applied(), 1);
  EXPECT_EQ(AgentComms::GetVerificationKey(), signer.PublicKeyDer());
  // Once after the application and once more at the end.
  ASSERT_EQ(context.reports.size(), 2u);
  for (const auto& report : context.reports) {
    ASSERT_EQ(report.units_size(), 2);
    EXPECT_EQ(report.units(0).state(), proto::HEALTHY);
    EXPECT_EQ(report.units(0).message(), "Applied policy 'policy p1' (Tessary policy rev. . Agent policy rev. 3.)");
    EXPECT_EQ(report.features_idx(), 1u);
  }
}

TEST_F(PolicyBuilderTest, RefusedConfigurationsStoreNothing) {
  Signer stranger;
  struct Case {
    const char* name;
    std::string key;  // verification key in force
    std::function<void(proto::UnitExpected&)> change;
    bool sealed;
    int32_t status;
    const char* reason;  // the start of the message the agent gets
  };
  const Case cases[] = {
      {"SignedByAnotherKey", signer.PublicKeyDer(), [&](proto::UnitExpected& u) { u = Input(stranger); }, false, -219,
       "Configuration refused: signature verification failed: "},
      {"NoSignedBlockWithoutKey", "", [](proto::UnitExpected& u) {
         u.mutable_config()->mutable_source()->mutable_fields()->erase("signed"); }, false, -3,
       "Configuration refused: signature verification failed: "},
      {"SignatureNotBase64", signer.PublicKeyDer(), [](proto::UnitExpected& u) {
         (*(*u.mutable_config()->mutable_source()->mutable_fields())["signed"].mutable_struct_value()
               ->mutable_fields())["signature"].set_string_value("***"); }, false, -2,
       "Configuration refused: signature verification failed: "},
      {"Sealed", "", [](proto::UnitExpected&) {}, true, -4, "Configuration refused: config is sealed"},
      {"NextKeyNotAKey", "", [&](proto::UnitExpected& u) { u = Input(signer, "p1", "3", "in-1", "bm90IGEga2V5"); },
       false, -218, "Configuration refused: signature verification failed: "},
  };
  for (const Case& c : cases) {
    SetUp();
    context.reports.clear();
    host->sealed = c.sealed;
    AgentComms::SetVerificationKey(c.key);
    proto::UnitExpected input = Input(signer);
    c.change(input);
    EXPECT_EQ(Process(Message({input, Output()})), c.status) << c.name;
    EXPECT_EQ(host->Stored(), "") << c.name;
    EXPECT_EQ(host->Applied(), 0) << c.name;
    EXPECT_EQ(AgentComms::GetVerificationKey(), c.key) << c.name;
    EXPECT_EQ(host->keptKey, "") << c.name;
    ASSERT_EQ(context.reports.size(), 1u) << c.name << ": the refusal is reported";
    ASSERT_EQ(context.reports[0].units_size(), 2) << c.name;
    for (const auto& unit : context.reports[0].units()) {
      EXPECT_EQ(unit.state(), proto::FAILED) << c.name;
      EXPECT_EQ(unit.message().rfind(c.reason, 0), 0u) << c.name << ": " << unit.message();
    }
  }
}

TEST_F(PolicyBuilderTest, ConfigurationWithoutKeyKeepsTheCurrentOne) {
  Accept();
  host->keptKey.clear();
  LogCapture log({LogError});
  ASSERT_EQ(Process(Message({InputWithData(signer, R"({"policy":"p2"})", "p2"), Output()})), 0);
  EXPECT_EQ(host->Applied(), 2);
  EXPECT_EQ(AgentComms::GetVerificationKey(), signer.PublicKeyDer());
  // Kept on its own: the stored configuration no longer names it for the next start.
  EXPECT_EQ(host->keptKey, signer.PublicKeyDer());
  host->keptKey.clear();
  const std::string before = host->Stored();
  Signer stranger;
  EXPECT_EQ(Process(Message({InputWithData(stranger, R"({"policy":"p3"})", "p3"), Output()})), -219);
  EXPECT_EQ(host->Applied(), 2);
  EXPECT_EQ(host->Stored(), before);
  EXPECT_EQ(host->keptKey, "") << "a refused configuration keeps nothing";
  EXPECT_EQ(log.Count("Not applying config from agent because signature verification failed: "), 1u);
}

TEST_F(PolicyBuilderTest, OversizedConfigurationIsRefusedAndReported) {
  Accept();
  const std::string before = host->Stored();
  proto::UnitExpected input = Input(signer, "big");
  (*input.mutable_config()->mutable_source()->mutable_fields())["padding"].set_string_value(
      std::string(AgentComms::kMaxExpectedConfigBytes, 'x'));
  LogCapture log({LogError});
  EXPECT_EQ(Process(Message({input, Output()})), StatusCode::TooBig);
  EXPECT_EQ(host->Stored(), before);
  EXPECT_EQ(host->Applied(), 1);
  EXPECT_EQ(log.Count("bytes exceed the limit of 4194304 bytes"), 1u);
  ASSERT_EQ(context.reports.size(), 1u);
  ASSERT_EQ(context.reports[0].units_size(), 2);
  EXPECT_EQ(context.reports[0].units(0).id(), "in-1");
  EXPECT_EQ(context.reports[0].units(0).state(), proto::FAILED);
  EXPECT_NE(context.reports[0].units(0).message().find("exceed the limit of 4194304 bytes"), std::string::npos);
}

TEST_F(PolicyBuilderTest, PreconditionsAndUnitTypes) {
  RecordingContext tokenless("");
  EXPECT_EQ(AgentComms::ProcessCheckinExpected(tokenless, Message({Input(signer)})), -230);
  EXPECT_EQ(Process(proto::CheckinExpected()), -33);
  proto::UnitExpected odd = Output();
  odd.set_type(static_cast<proto::UnitType>(7));
  EXPECT_EQ(Process(Message({odd})), -37);
  EXPECT_EQ(host->Stored(), "");
}

TEST_F(PolicyBuilderTest, SecondInputIsSkipped) {
  LogCapture log;
  ASSERT_EQ(Process(Message({Input(signer, "first"), Input(signer, "second", "3", "in-2"), Output()})), 0);
  std::string id;
  EXPECT_EQ(Stored().GetAtPath("inputs[0].policy.id", id), 0);
  EXPECT_EQ(id, "first");
  EXPECT_EQ(log.Count("Unexpected INPUT configuration unit encountered (id: in-2), skipping"), 1u);
  // Both still appear in the report.
  ASSERT_FALSE(context.reports.empty());
  EXPECT_EQ(context.reports.back().units_size(), 3);
}

TEST_F(PolicyBuilderTest, InputWithoutSourceKeepsTheCachedOne) {
  Accept();
  proto::UnitExpected input = Input(signer);
  input.mutable_config()->clear_source();
  ASSERT_EQ(Process(Message({input, Output("https://other:9200")})), 0);
  std::string text;
  Value::Map stored = Stored();
  EXPECT_EQ(stored.GetAtPath("output.trovex.hosts", text), 0);
  EXPECT_EQ(text, "https://other:9200");
  EXPECT_EQ(stored.GetAtPath("inputs[0].policy.id", text), 0);
  EXPECT_EQ(text, "p1");
  EXPECT_EQ(host->Applied(), 2);
}

TEST_F(PolicyBuilderTest, UnchangedMessagesChangeNothing) {
  Accept();
  const std::string before = host->Stored();
  // Signatures differ from one signing to the next, so the same config is a copy.
  proto::UnitExpected quieter = accepted;
  quieter.set_log_level(proto::TRACE);
  proto::UnitExpected stopped = Input(signer, "p9");
  stopped.set_state(proto::STOPPED);
  for (const proto::CheckinExpected& message :
       {Message({quieter, Output()}), Message({stopped, Output()})}) {
    EXPECT_EQ(Process(message), 0);
    EXPECT_EQ(host->Applied(), 1);
    EXPECT_EQ(host->Stored(), before);
    EXPECT_TRUE(context.reports.empty());
  }
  std::string level;
  EXPECT_EQ(Stored().GetAtPath("hubrik.agent.logging.level", level), 0);
  EXPECT_EQ(level, "info");
}

TEST_F(PolicyBuilderTest, NewFeaturesIndexRebuildsAndOnlyReports) {
  Accept();
  const std::string before = host->Stored();
  ASSERT_EQ(Process(Message({Input(signer), Output()}, 2)), 0);
  EXPECT_EQ(host->Applied(), 1);
  EXPECT_EQ(host->Stored(), before);
  ASSERT_EQ(context.reports.size(), 1u);
  EXPECT_EQ(context.reports[0].features_idx(), 2u);
}

TEST_F(PolicyBuilderTest, RevisionOnlyUpdatesTheStoredRevision) {
  Value::Map response;
  ASSERT_EQ(response.ParseJson(R"({"Zivededi":{"policy":{"applied":{"version":"3"}}}})"), 0);
  PolicyConfig::StorePolicyResponse(response, 1);
  Accept();
  // An application on another thread waits until the revision is written.
  bool applicationWaited = false;
  host->onStore = [&] {
    applicationWaited = std::async(std::launch::async, [] {
                          const StatusCode status = PolicyConfig::AcquireApplyLock(true);
                          if (status == StatusCode::Success) PolicyConfig::ReleaseApplyLock();
                          return status != StatusCode::Success;
                        }).get();
  };
  ASSERT_EQ(Process(Message({Input(signer, "p1", "4"), Output()})), 0);
  host->onStore = nullptr;
  EXPECT_TRUE(applicationWaited);
  ASSERT_EQ(PolicyConfig::AcquireApplyLock(true), StatusCode::Success) << "released";
  PolicyConfig::ReleaseApplyLock();
  std::string revision;
  EXPECT_EQ(Stored().GetString("revision", revision), 0);
  EXPECT_EQ(revision, "4");
  EXPECT_EQ(host->Applied(), 1);
  EXPECT_EQ(AppliedPolicyState::Get().agentRevision, "4");
  ASSERT_EQ(host->sent.size(), 1u);
  Value::Map sent;
  ASSERT_EQ(sent.ParseJson(host->sent[0]), 0);
  std::string text;
  EXPECT_EQ(sent.GetAtPath("Zivededi.policy.applied.version", text), 0);
  EXPECT_EQ(text, "4");
  EXPECT_EQ(sent.GetAtPath("event.id", text), 0);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(PolicyConfig::GetStoredPolicyResponse().lastVersion, "4");
}

TEST_F(PolicyBuilderTest, ReadOnlyVaultStillTakesTheKey) {
  host->storeStatus = StatusCode::ReadOnly;
  ASSERT_EQ(Process(Message({Input(signer), Output()})), 0);
  EXPECT_EQ(host->Stored(), "");
  EXPECT_EQ(host->Applied(), 0);
  EXPECT_EQ(AgentComms::GetVerificationKey(), signer.PublicKeyDer());
  EXPECT_EQ(context.reports.size(), 1u);
}

// The agent reads "applied" and may send actions signed under the new configuration at once:
// its key is in place before any report says so, and a report that cannot be written does not
// leave the stored configuration's key out.
TEST_F(PolicyBuilderTest, TheKeyIsInPlaceBeforeTheConfigurationIsReportedApplied) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "report refused" : "report written");
    AgentComms::ResetForTest();
    AppliedPolicyState::Set({});
    host = std::make_shared<RecordingHost>();
    AgentComms::SetHost(host);
    context.reports.clear();
    context.keysAtReports.clear();
    context.refuseWrites = refused;
    const StatusCode status = Process(Message({Input(signer), Output()}));
    EXPECT_EQ(status, refused ? StatusCode::WriteFailed : StatusCode::Success);
    ASSERT_FALSE(context.keysAtReports.empty());
    for (const std::string& key : context.keysAtReports) EXPECT_EQ(key, signer.PublicKeyDer());
    EXPECT_EQ(AgentComms::GetVerificationKey(), signer.PublicKeyDer());
  }
}

TEST_F(PolicyBuilderTest, FailedWriteKeepsTheKey) {
  host->storeStatus = StatusCode::ExternalFailure;
  EXPECT_EQ(Process(Message({Input(signer), Output()})), StatusCode::ExternalFailure);
  EXPECT_EQ(AgentComms::GetVerificationKey(), "");
  EXPECT_EQ(context.reports.size(), 1u);
}

TEST_F(PolicyBuilderTest, StoppingAsksForShutdown) {
  proto::UnitExpected input = Input(signer);
  input.set_state(proto::STOPPING);
  ASSERT_EQ(Process(Message({input, Output()})), 0);
  EXPECT_EQ(host->shutdowns, 1);
  EXPECT_EQ(host->Stored(), "");
  ASSERT_EQ(context.reports.size(), 1u);
  EXPECT_EQ(context.reports[0].units(0).state(), proto::STOPPING);
  EXPECT_EQ(context.reports[0].units(0).message(), "Received shutdown");
}

}  // namespace
