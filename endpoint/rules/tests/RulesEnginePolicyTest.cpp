#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "CallbackRegistry.h"
#include "Event.h"
#include "PolicyRulesEngine.h"
#include "RulesEngine.h"
#include "support/EngineFixture.h"
#include "support/RecordingOutput.h"
#include "support/RuleArtifacts.h"

namespace {

// The section reader's copy reaches the process-wide engine as the policy core hands it over;
// the applied policy's identity travels with every alert.
TEST(RulesEnginePolicy, DetectModePolicyTurnsCallbackEventsIntoAlerts) {
  InstalledOutput output;
  RulesEngine::Global().SetHooks(
      {[](const EndUserNotification::Request&) { return StatusCode{0}; }, nullptr, nullptr, nullptr});
  Value::Map policy, response;
  ASSERT_EQ(
      policy.ParseJson(
          R"({"inputs":[{"policy":{"linux":{"behavior_protection":{"mode":"detect"}}}}]})", false),
      StatusCode::Success);
  auto reader = std::make_shared<PolicyRulesEngine>();
  ASSERT_EQ(reader->Read(policy, response), StatusCode::Success);
  auto applied = std::make_shared<Value::Map>();
  ASSERT_EQ(applied->ParseJson(
                R"({"Zivededi":{"policy":{"applied":{"id":"policy-1","version":"3"}}}})", false),
            StatusCode::Success);
  reader->SetAppliedPolicy(applied);
  const ArtifactMap artifacts = {
      {RulesEngine::kProductionArtifact,
       TestRules::Artifact({TestRules::Rule("shell", TestRules::kBash)})}};
  ASSERT_EQ(RulesEngine::OnPolicy(reader, artifacts, response), StatusCode::Success);
  EXPECT_EQ(OutcomeOf(response, PolicyAction::ConfigureMaliciousBehavior).message,
            "Enabled 1 out of 1 malicious behavior rules");
  ASSERT_TRUE(RulesEngine::Global().CallbackRegistered());

  auto event = MakeProcessEvent(false);
  event->SetOpcode(5);
  event->SetPid(31);
  event->SetProcessName("bash");
  std::shared_ptr<Event> shared = event;
  CallbackRegistry::Instance().CallAll(&shared);
  for (int i = 0; i < 1000 && output.output->Documents().empty(); ++i) usleep(10000);
  const auto documents = output.output->Documents();
  ASSERT_EQ(documents.size(), 1u);
  Value::Map alert;
  ASSERT_EQ(alert.ParseJson(documents[0], false), StatusCode::Success);
  std::string id, version;
  alert.GetAtPath("rule.id", id);
  alert.GetAtPath("Zivededi.policy.applied.version", version);
  EXPECT_EQ(id, "shell");
  EXPECT_EQ(version, "3");
  Value::Map nested;
  EXPECT_NE(alert.GetAtPath("Zivededi.policy.applied.Zivededi", nested), StatusCode::Success)
      << "the identity is not nested twice";

  // A policy with behaviour protection off stops the engine; the component's stop is harmless
  // afterwards.
  Value::Map off, offResponse;
  ASSERT_EQ(off.ParseJson(R"({"inputs":[{"policy":{"linux":{}}}]})", false), StatusCode::Success);
  auto offReader = std::make_shared<PolicyRulesEngine>();
  offReader->Read(off, offResponse);
  RulesEngine::OnPolicy(offReader, {}, offResponse);
  EXPECT_EQ(OutcomeOf(offResponse, PolicyAction::ConfigureMaliciousBehavior).message,
            "Rules engine is stopped");
  EXPECT_EQ(RulesEngine::Global().ThreadState(), Thread::Created);
  EXPECT_EQ(RulesEngine::Shutdown(), StatusCode::Success);
  RulesEngine::Global().SetHooks({});
}

}  // namespace
