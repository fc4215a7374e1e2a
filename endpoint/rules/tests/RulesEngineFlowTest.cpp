#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CallbackRegistry.h"
#include "EndUserNotification.h"
#include "Environment.h"
#include "Event.h"
#include "RulesEngine.h"
#include "support/EngineFixture.h"
#include "support/RecordingOutput.h"
#include "support/RuleArtifacts.h"

namespace {

using TestRules::Artifact;
using TestRules::Rule;

std::shared_ptr<Event> Exec(const std::string& name, int32_t pid) {
  auto event = MakeProcessEvent(false);
  event->SetOpcode(5);
  event->SetPid(pid);
  event->SetProcessName(name);
  event->SetUniquePid("entity-" + std::to_string(pid));
  return event;
}

std::vector<std::string> RuleIdsOf(const std::vector<std::string>& documents) {
  std::vector<std::string> ids;
  for (const std::string& json : documents) {
    Value::Map alert;
    EXPECT_EQ(alert.ParseJson(json, false), StatusCode::Success);
    std::string id;
    alert.GetAtPath("rule.id", id);
    ids.push_back(id);
  }
  return ids;
}

// Waits up to 10 s for at least count documents.
std::vector<std::string> AwaitDocuments(RecordingOutput& output, size_t count) {
  for (int i = 0; i < 1000 && output.Documents().size() < count; ++i) usleep(10000);
  return output.Documents();
}

void Feed(const std::shared_ptr<Event>& event) {
  std::shared_ptr<Event> copy = event;
  CallbackRegistry::Instance().CallAll(&copy);
}

// The enrichment thread's callback walk reaches the engine, whose worker sends the alerts.
TEST(RulesEngineFlow, EventsThroughTheCallbackBecomeAlerts) {
  InstalledOutput output;
  RulesEngine::Engine engine;
  engine.SetHooks(
      {[](const EndUserNotification::Request&) { return StatusCode{0}; }, nullptr, nullptr, nullptr});
  const RulesEngineConfig detect = Modes(1, 0);
  // The second rule repeats the first one's id: it is refused, so "ls" raises nothing.
  const auto [production, diagnostic] = ConfigureEngine(
      engine, &detect,
      {{RulesEngine::kProductionArtifact,
        Artifact({Rule("shell", "process where process.name == \"bash\"", "", "First"),
                  Rule("shell", "process where process.name == \"ls\"", "", "Second"),
                  Rule("net", "network where true")})}});
  EXPECT_EQ(production.message, "Enabled 2 out of 3 malicious behavior rules");
  ASSERT_TRUE(engine.CallbackRegistered());
  Feed(Exec("ls", 10));
  Feed(Exec("bash", 11));
  Feed(Exec("cat", 12));
  Feed(Exec("bash", 13));
  const auto documents = AwaitDocuments(*output.output, 2);
  EXPECT_EQ(RuleIdsOf(documents), (std::vector<std::string>{"shell", "shell"}));
  for (const std::string& json : documents) {
    Value::Map alert;
    alert.ParseJson(json, false);
    std::string name;
    alert.GetAtPath("rule.name", name);
    EXPECT_EQ(name, "First");
  }
  EXPECT_EQ(engine.Stop(), StatusCode::Success);
  EXPECT_FALSE(engine.CallbackRegistered());
  Feed(Exec("bash", 14));
  usleep(20000);
  EXPECT_EQ(output.output->Documents().size(), 2u);
}

// A prevent-mode rule with actions and nobody to carry them out is sent as a detection.
TEST(RulesEngineFlow, ActionsWithoutAResponderSendTheAlertAsADetection) {
  InstalledOutput output;
  RulesEngine::Engine engine;
  std::atomic<int> notified{0};
  engine.SetHooks({[&notified](const EndUserNotification::Request& request) {
                     EXPECT_EQ(request.action, EndUserNotification::Detected);
                     ++notified;
                     return StatusCode{0};
                   },
                   nullptr, nullptr, nullptr});
  const RulesEngineConfig prevent = Modes(2, 0);
  ConfigureEngine(engine, &prevent,
                  {{RulesEngine::kProductionArtifact,
                    Artifact({Rule("kill", "process where process.name == \"bash\"",
                                   ",\"actions\":[{\"action\":\"kill_process\",\"state\":0,"
                                   "\"field\":\"process.entity_id\"}]")})}});
  Feed(Exec("bash", 21));
  const auto documents = AwaitDocuments(*output.output, 1);
  ASSERT_EQ(documents.size(), 1u);
  Value::Map alert;
  ASSERT_EQ(alert.ParseJson(documents[0], false), StatusCode::Success);
  uint64_t risk = 0;
  alert.GetAtPath("event.risk_score", risk);
  EXPECT_EQ(risk, 99u);
  std::string message;
  alert.GetString("message", message);
  EXPECT_EQ(message, "Malicious Behavior Detection Alert: Rule kill");
  EXPECT_FALSE(alert.Contains("Responses")) << "nothing was carried out";
  std::vector<std::string> types;
  Value::Map event;
  if (alert.GetMap("event", event) == StatusCode::Success) event.GetStringVector("type", types);
  EXPECT_EQ(types, (std::vector<std::string>{"info", "allowed"}));
  engine.Stop();
  EXPECT_EQ(notified.load(), 1);
}

// With both rule sets loaded an event with a hidden field is read by each set through its own
// tree: only the diagnostic rules see the hidden field, both see the rest.
TEST(RulesEngineFlow, OnlyDiagnosticRulesSeeHiddenFields) {
  InstalledOutput output;
  RulesEngine::Engine engine;
  engine.SetHooks(
      {[](const EndUserNotification::Request&) { return StatusCode{0}; }, nullptr, nullptr,
       nullptr});
  const RulesEngineConfig both = Modes(1, 1);
  const char* visible = "process where process.name == \"bash\"";
  const char* hidden = "process where process.Ext.api.hidden.diagnostic == true";
  const auto [production, diagnostic] = ConfigureEngine(
      engine, &both,
      {{RulesEngine::kProductionArtifact,
        Artifact({Rule("p-visible", visible), Rule("p-hidden", hidden),
                  Rule("p-end", "process where process.name == \"end\"")})},
       {RulesEngine::kDiagnosticArtifact,
        Artifact({Rule("d-visible", visible), Rule("d-hidden", hidden)})}});
  ASSERT_NE(production.status, "failure") << production.message;
  ASSERT_NE(diagnostic.status, "failure") << diagnostic.message;
  auto flagged = Exec("bash", 21);
  flagged->SetDiagnostic(true);
  auto flaggedOther = Exec("cat", 23);
  flaggedOther->SetDiagnostic(true);
  Feed(flagged);
  Feed(Exec("bash", 22));
  Feed(flaggedOther);
  // One worker takes the events in order: the last one's alert comes after all the others.
  Feed(Exec("end", 24));
  auto ids = RuleIdsOf(AwaitDocuments(*output.output, 7));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d-hidden", "d-hidden", "d-visible", "d-visible",
                                           "p-end", "p-visible", "p-visible"}));
  EXPECT_EQ(engine.Stop(), StatusCode::Success);
}

// Reloads, stops and restarts while two producers keep feeding events and a metrics reader
// looks at the environments.
TEST(RulesEngineFlow, ConfigureWhileEventsFlow) {
  InstalledOutput output;
  RulesEngine::Engine engine;
  engine.SetHooks(
      {[](const EndUserNotification::Request&) { return StatusCode{0}; }, nullptr, nullptr, nullptr});
  const std::string artifacts[2] = {
      Artifact(
          {Rule("a", "process where process.name == \"bash\""),
           Rule("seq-a", "sequence by process.pid [process where true] [process where true]")}),
      Artifact(
          {Rule("b", "process where process.name == \"bash\""), Rule("c", "process where true")})};
  const RulesEngineConfig detect = Modes(1, 0);
  const RulesEngineConfig both = Modes(1, 1);
  const RulesEngineConfig off = Modes(0, 0);
  ConfigureEngine(engine, &detect, {{RulesEngine::kProductionArtifact, artifacts[0]}});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&done, p] {
      int32_t pid = 1000 * (p + 1);
      while (!done.load()) {
        Feed(Exec("bash", ++pid));
        if (pid % 64 == 0) usleep(100);
      }
    });
  }
  threads.emplace_back([&done, &engine] {
    while (!done.load()) {
      size_t rules = 0;
      engine.ReadEnvironment(RulesEngine::Production,
                             [&rules](const RulqLib::Environment& e) { rules = e.Rules().size(); });
      EXPECT_LE(rules, 2u);
      engine.RuleCount(RulesEngine::Diagnostic);
      usleep(50);
    }
  });
  for (int round = 0; round < 12; ++round) {
    const RulesEngineConfig* config = round == 5 ? &off : round % 3 == 0 ? &both : &detect;
    ArtifactMap map{{RulesEngine::kProductionArtifact, artifacts[round % 2]},
                    {RulesEngine::kDiagnosticArtifact, artifacts[(round + 1) % 2]}};
    const auto [production, diagnostic] = ConfigureEngine(engine, config, map);
    EXPECT_NE(production.status, "failure") << round << " " << production.message;
    EXPECT_EQ(engine.ThreadState(), round == 5 ? Thread::Created : Thread::Running) << round;
    usleep(2000);
  }
  done = true;
  for (auto& thread : threads) thread.join();
  // The last policy runs rules that match: one more event raises an alert, however slowly the
  // worker went meanwhile.
  const size_t before = output.output->Documents().size();
  Feed(Exec("bash", 99));
  EXPECT_GT(AwaitDocuments(*output.output, before + 1).size(), before);
  EXPECT_EQ(engine.Stop(), StatusCode::Success);
  const auto ids = RuleIdsOf(output.output->Documents());
  EXPECT_FALSE(ids.empty());
  const std::set<std::string> known = {"a", "seq-a", "b", "c"};
  for (const std::string& id : ids) EXPECT_EQ(known.count(id), 1u) << id;
}

}  // namespace
