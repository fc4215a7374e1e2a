#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EndUserNotification.h"
#include "Event.h"
#include "RulesEngine.h"
#include "support/EngineFixture.h"
#include "support/LogCapture.h"
#include "support/RecordingOutput.h"
#include "support/RuleArtifacts.h"

namespace {

using RulesEngine::Engine;
using TestRules::Artifact;
using TestRules::kBash;
using TestRules::kBroken;
using TestRules::Rule;

const std::string kProductionA = Artifact({Rule("p1", kBash)});
const std::string kProductionB = Artifact({Rule("p1", kBash), Rule("p2", kBash)});
const std::string kDiagnosticA = Artifact({Rule("d1", kBash)});
const std::string kDiagnosticB = Artifact({Rule("d1", kBash), Rule("d2", kBash)});
// Nine of ten: a warning.
const std::string kProductionWarning = [] {
  std::vector<std::string> rules;
  for (int i = 0; i < 9; ++i) rules.push_back(Rule("w" + std::to_string(i), kBash));
  rules.push_back(Rule("bad", kBroken));
  return Artifact(rules);
}();

struct Step {
  const char* name;
  std::optional<RulesEngineConfig> config;
  ArtifactMap artifacts;
  ActionOutcome production;
  ActionOutcome diagnostic;
  const char* decision;  // the change-detection line, or null when none is expected
  Thread::State thread;
  size_t productionRules;
  size_t diagnosticRules;
};

RulesEngineConfig WithUrl(RulesEngineConfig config, const char* url) {
  config.reputationUrl = url;
  return config;
}

RulesEngineConfig WithStripped(RulesEngineConfig config, std::vector<std::string> fields) {
  config.strippedFields = std::move(fields);
  return config;
}

const char* const kUnchanged =
    "Rules engine configuration and artifact have not changed, not continuing configuration";
const char* const kNotSuccessful = "Last rules engine configuration was not successful, continuing";
const char* const kChanged = "Rules engine configuration has changed, continuing";

TEST(RulesEngineConfigure, DecidesWhenToReload) {
  const RulesEngineConfig detect = Modes(1, 0);
  const RulesEngineConfig both = Modes(2, 1);
  const ArtifactMap production{{RulesEngine::kProductionArtifact, kProductionA}};
  const ActionOutcome oneRule{"success", "Enabled 1 out of 1 malicious behavior rules"};
  const ActionOutcome diagnosticOff{"success", "Diagnostic rules not enabled"};
  const std::vector<Step> steps = {
      {"first policy", detect, production, oneRule, diagnosticOff, kNotSuccessful, Thread::Running,
       1, 0},
      {"the same again", detect, production, oneRule, diagnosticOff, kUnchanged, Thread::Running, 1,
       0},
      {"only the reputation URL changes", WithUrl(detect, "https://r.example"), production, oneRule,
       diagnosticOff, kChanged, Thread::Running, 1, 0},
      {"a stripped field is added", WithStripped(WithUrl(detect, "https://r.example"), {"a"}),
       production, oneRule, diagnosticOff, kChanged, Thread::Running, 1, 0},
      {"the diagnostic artifact changes while its mode is off",
       WithStripped(WithUrl(detect, "https://r.example"), {"a"}),
       {{RulesEngine::kProductionArtifact, kProductionA},
        {RulesEngine::kDiagnosticArtifact, kDiagnosticB}},
       oneRule,
       diagnosticOff,
       kUnchanged,
       Thread::Running,
       1,
       0},
      {"the production artifact changes",
       detect,
       {{RulesEngine::kProductionArtifact, kProductionB}},
       {"success", "Enabled 2 out of 2 malicious behavior rules"},
       diagnosticOff,
       kChanged,
       Thread::Running,
       2,
       0},
      {"production artifact changes back", detect, production, oneRule, diagnosticOff,
       "Rules engine production artifact has changed, continuing", Thread::Running, 1, 0},
      {"a warning outcome",
       detect,
       {{RulesEngine::kProductionArtifact, kProductionWarning}},
       {"warning", "Enabled 9 out of 10 malicious behavior rules"},
       diagnosticOff,
       "Rules engine production artifact has changed, continuing",
       Thread::Running,
       9,
       0},
      {"the same policy after a warning reloads",
       detect,
       {{RulesEngine::kProductionArtifact, kProductionWarning}},
       {"warning", "Enabled 9 out of 10 malicious behavior rules"},
       diagnosticOff,
       kNotSuccessful,
       Thread::Running,
       9,
       0},
      {"diagnostic detect, production off",
       Modes(0, 1),
       {{RulesEngine::kDiagnosticArtifact, kDiagnosticA}},
       {"success", "Rules not enabled"},
       {"success", "Enabled 1 out of 1 diagnostic malicious behavior rules"},
       kNotSuccessful,
       Thread::Running,
       0,
       1},
      {"the diagnostic artifact changes while its mode is on",
       Modes(0, 1),
       {{RulesEngine::kDiagnosticArtifact, kDiagnosticB}},
       {"success", "Rules not enabled"},
       {"success", "Enabled 2 out of 2 diagnostic malicious behavior rules"},
       "Rules engine diagnostic artifact has changed, continuing",
       Thread::Running,
       0,
       2},
      {"both modes off",
       Modes(0, 0),
       production,
       {"success", "Rules engine is stopped"},
       {"success", "Rules engine is stopped"},
       nullptr,
       Thread::Created,
       0,
       0},
      {"both on, both artifacts",
       both,
       {{RulesEngine::kProductionArtifact, kProductionB},
        {RulesEngine::kDiagnosticArtifact, kDiagnosticA}},
       {"success", "Enabled 2 out of 2 malicious behavior rules"},
       {"success", "Enabled 1 out of 1 diagnostic malicious behavior rules"},
       kChanged,
       Thread::Running,
       2,
       1},
      {"an artifact gone is no change",
       both,
       {{RulesEngine::kDiagnosticArtifact, kDiagnosticA}},
       {"success", "Enabled 2 out of 2 malicious behavior rules"},
       {"success", "Enabled 1 out of 1 diagnostic malicious behavior rules"},
       kUnchanged,
       Thread::Running,
       2,
       1},
      {"production artifact missing, diagnostic loaded",
       WithUrl(both, "https://r.example"),
       {{RulesEngine::kDiagnosticArtifact, kDiagnosticA}},
       {"failure", "Production rules requested, but artifact not present"},
       {"success", "Enabled 1 out of 1 diagnostic malicious behavior rules"},
       kChanged,
       Thread::Running,
       0,
       1},
      {"production artifact that is not JSON",
       detect,
       {{RulesEngine::kProductionArtifact, "{"}},
       {"failure", "Failed to process behavior protection artifact json"},
       {"failure", "Diagnostic rules not enabled"},
       kNotSuccessful,
       Thread::Running,
       0,
       0},
      {"no configuration record",
       std::nullopt,
       production,
       {"failure", "Failed to configure rules engine"},
       {"failure", "Failed to configure rules engine"},
       nullptr,
       Thread::Running,
       0,
       0},
  };
  Engine engine;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    LogCapture log({LogDebug});
    const auto [productionOutcome, diagnosticOutcome] =
        ConfigureEngine(engine, step.config ? &*step.config : nullptr, step.artifacts);
    EXPECT_EQ(productionOutcome, step.production);
    EXPECT_EQ(diagnosticOutcome, step.diagnostic);
    if (step.decision != nullptr) {
      EXPECT_EQ(log.Count(step.decision), 1u);
    }
    EXPECT_EQ(engine.ThreadState(), step.thread);
    EXPECT_EQ(engine.CallbackRegistered(), step.thread == Thread::Running);
    EXPECT_EQ(engine.RuleCount(RulesEngine::Production), step.productionRules);
    EXPECT_EQ(engine.RuleCount(RulesEngine::Diagnostic), step.diagnosticRules);
    EXPECT_EQ(engine.CompiledCount(RulesEngine::Production), step.productionRules);
  }
  EXPECT_EQ(engine.Stop(), StatusCode::Success);
  EXPECT_EQ(engine.ThreadState(), Thread::Created);
}

TEST(RulesEngineConfigure, ProductionArtifactMissingAloneStartsNothing) {
  Engine engine;
  const RulesEngineConfig detect = Modes(1, 0);
  const auto [production, diagnostic] = ConfigureEngine(engine, &detect, {});
  EXPECT_EQ(production,
            (ActionOutcome{"failure", "Production rules requested, but artifact not present"}));
  EXPECT_EQ(diagnostic, (ActionOutcome{"success", "Diagnostic rules not enabled"}));
  EXPECT_EQ(engine.ThreadState(), Thread::Created);
  EXPECT_FALSE(engine.CallbackRegistered());
}

// A higher status an earlier reader recorded for the same action stays.
TEST(RulesEngineConfigure, KeepsTheReadersFailure) {
  Engine engine;
  const RulesEngineConfig detect = Modes(1, 0);
  Value::Map response;
  PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureDiagnosticMaliciousBehavior,
                                   "Diagnostic behavior protection does not support prevent mode");
  engine.Configure(&detect, {{RulesEngine::kProductionArtifact, kProductionA}}, response);
  EXPECT_EQ(OutcomeOf(response, PolicyAction::ConfigureDiagnosticMaliciousBehavior).status,
            "failure");
  EXPECT_EQ(OutcomeOf(response, PolicyAction::ConfigureMaliciousBehavior).status, "success");
}

TEST(RulesEngineQueue, DropsBeyondTheMaximumAndSaysSoAtABoundedRate) {
  InstalledOutput output;
  Engine engine;
  engine.SetHooks({[](const EndUserNotification::Request&) { return StatusCode{0}; }, nullptr,
                   nullptr, nullptr});
  LogCapture log({LogWarning});
  auto event = MakeProcessEvent(false);
  event->SetProcessName("bash");
  event->SetPid(5);
  for (uint64_t i = 0; i < RulesEngine::kQueueMaximum; ++i) engine.OnEvent(event);
  EXPECT_EQ(engine.QueuedEvents(), 1000u);
  EXPECT_EQ(engine.DroppedEvents(), 0u);
  EXPECT_EQ(log.Count("events dropped"), 0u);
  engine.OnEvent(event);
  EXPECT_EQ(engine.QueuedEvents(), 1000u);
  EXPECT_EQ(engine.DroppedEvents(), 1u);
  EXPECT_EQ(log.Count("Rules engine queue is full or closed, 1 events dropped so far"), 1u);
  for (int i = 0; i < 50; ++i) engine.OnEvent(event);
  EXPECT_EQ(engine.DroppedEvents(), 51u);
  EXPECT_EQ(log.Count("events dropped"), 1u);

  // Starting discards what waited before: none of the 1,000 matching events raises an alert,
  // while one queued afterwards does.
  const RulesEngineConfig detect = Modes(1, 0);
  ConfigureEngine(engine, &detect, {{RulesEngine::kProductionArtifact, kProductionA}});
  usleep(50000);
  EXPECT_TRUE(output.output->Documents().empty());
  engine.OnEvent(event);
  for (int i = 0; i < 1000 && output.output->Documents().empty(); ++i) usleep(10000);
  EXPECT_EQ(output.output->Documents().size(), 1u);

  // Both modes off closes the queue: what arrives then is dropped and counted.
  const RulesEngineConfig off = Modes(0, 0);
  ConfigureEngine(engine, &off, {});
  engine.OnEvent(event);
  EXPECT_EQ(engine.QueuedEvents(), 0u);
  EXPECT_EQ(engine.DroppedEvents(), 52u);
}

}  // namespace
