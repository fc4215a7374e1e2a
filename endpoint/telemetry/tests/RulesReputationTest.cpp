#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CloudTestPeer.h"
#include "support/MatchFixture.h"
#include "support/RuleArtifacts.h"

namespace {

// The rules engine asks the cloud services as the service wires them.
class RulesReputation : public MatchFixture {
 protected:
  void SetUp() override {
    MatchFixture::SetUp();
    FillCloudSettings(settings, peer);
    settings.sampleCollection = true;
    settings.productionSampleBytesPerHour = 1000;
    cloud = std::make_unique<CloudServices>(peer.Environment());
    cloud->Configure(&settings);
    RulesEngine::Engine::Hooks hooks;
    hooks.notify = [](const EndUserNotification::Request&) { return StatusCode::Success; };
    hooks.cloudFeatureAllowed = [this](const char* feature) {
      return std::string(feature) == "reputation-lookup" ? reputationAllowed : true;
    };
    hooks.submitReputation = [this](int32_t source, const std::string& ruleId,
                                    const Value::Map& alert, bool diagnostic, bool wait) {
      return cloud->SubmitFromRules(source, ruleId, alert, diagnostic, wait);
    };
    engine.SetHooks(std::move(hooks));
    engine.SetSavedFlags(true, true);
    Load(RulesEngine::Production, 1,
         TestRules::Artifact({TestRules::Rule("rep", "process where true", ",\"reputation\":true"),
                              TestRules::Rule("plain", "process where true")}));
  }

  CloudTestPeer peer;
  PolicyCloudServices settings;
  std::unique_ptr<CloudServices> cloud;
  bool reputationAllowed = true;
};

TEST_F(RulesReputation, ReputationRuleAlertsOnlyOnABlockVerdict) {
  struct Case {
    const char* name;
    bool allowed;
    int code;
    std::string conclusion;
    size_t alerts;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"block", true, 200, "block", 1, 1},
      {"exception", true, 200, "exception", 0, 1},
      {"no conclusion", true, 200, "", 0, 1},
      {"service error", true, 500, "block", 0, 1},
      {"lookups not allowed", false, 200, "block", 0, 0},
  };
  for (const Case& c : cases) {
    reputationAllowed = c.allowed;
    peer.SetReply(c.code, R"({"conclusion":")" + c.conclusion + "\"}");
    const size_t documents = output.output->Documents().size();
    const size_t requests = peer.server->Seen().size();
    engine.HandleMatch(RulesEngine::Production, Match("rep", {Record(*Exec("bash", 7))}));
    EXPECT_EQ(output.output->Documents().size() - documents, c.alerts) << c.name;
    const auto seen = peer.server->Seen();
    ASSERT_EQ(seen.size() - requests, c.requests) << c.name;
    if (c.requests == 1) {
      EXPECT_EQ(seen.back().target, "/api/rules/rep") << c.name;
    }
  }
}

TEST_F(RulesReputation, OtherRulesAlertAtOnceAndQueueALaterCheck) {
  peer.SetReply(200, R"({"conclusion":"block"})");
  engine.HandleMatch(RulesEngine::Production, Match("plain", {Record(*Exec("bash", 8))}));
  EXPECT_EQ(output.output->Documents().size(), 1u);
  EXPECT_EQ(cloud->QueuedLookups(), 1u);
  EXPECT_TRUE(peer.server->Seen().empty());
  ASSERT_TRUE(cloud->ProcessOnePass());
  const auto seen = peer.server->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/event-codes/behavior");
  // Reputation lookups off: the reputation rule is checked later, and not alerted.
  engine.SetSavedFlags(false, true);
  engine.HandleMatch(RulesEngine::Production, Match("rep", {Record(*Exec("bash", 9))}));
  EXPECT_EQ(output.output->Documents().size(), 1u);
  EXPECT_EQ(cloud->QueuedLookups(), 1u);
  ASSERT_TRUE(cloud->ProcessOnePass());
  EXPECT_EQ(peer.server->Seen().back().target, "/api/rules/rep");
}

}  // namespace
