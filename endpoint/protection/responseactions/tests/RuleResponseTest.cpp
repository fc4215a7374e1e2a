#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BehaviorRule.h"
#include "ProcessCache.h"
#include "RuleResponseActions.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/MatchFixture.h"
#include "support/ResponseActionsFixture.h"
#include "support/RuleArtifacts.h"
#include "support/TestChildren.h"

namespace {

using RulesEngine::RuleAction;

struct RuleResponseOutcome {
  Value::Map alert;
  uint64_t risk = 0;
  uint64_t severity = 0;
  std::vector<Value::Map> responses;
};

class RuleResponseTest : public ResponseActionsFixture {
 protected:
  void SetUp() override {
    ResponseActionsFixture::SetUp();
    // A quiet window long enough for a fork and exec on a loaded machine.
    ResponseActions::TreeTimings() = {2500, 20000, 20};
  }
  void TearDown() override {
    ResponseActions::JoinRuleResponseThreads();
    ResponseActions::TreeTimings() = {};
    ResponseActions::SetRuleThreadStarterForTest(nullptr);
    ResponseActionsFixture::TearDown();
  }
  static std::shared_ptr<RuleAction> Action(uint8_t kind, const std::string& field = "process.entity_id") {
    auto action = std::make_shared<RuleAction>();
    action->kind = kind;
    action->field = field;
    action->entry = std::make_shared<Value::Map>();
    action->entry->SetString("action", kind == RuleAction::Rollback ? "rollback" : "kill_process");
    if (kind == RuleAction::KillProcessTree) action->entry->SetBool("tree", true);
    return action;
  }
  static std::shared_ptr<RulesEngine::BehaviorRule> Rule(uint8_t kind, std::vector<std::shared_ptr<RuleAction>> actions) {
    auto rule = std::make_shared<RulesEngine::BehaviorRule>();
    rule->id = "rule-1";
    rule->kind = kind;
    rule->actions = std::move(actions);
    return rule;
  }
  // An alert whose first event names the entity.
  static std::shared_ptr<Value::Map> AlertFor(const std::string& entityId) {
    auto alert = std::make_shared<Value::Map>();
    Value::Map event;
    event.SetAtPath("process.entity_id", true, entityId);
    alert->AppendMap("Events", event);
    return alert;
  }
  RuleResponseOutcome Run(const std::shared_ptr<RulesEngine::BehaviorRule>& rule, const std::shared_ptr<Value::Map>& alert) {
    ResponseActions::RuleResponseJob job{rule, alert, [](const EndUserNotification::Request&) { return StatusCode{0}; }, &cache};
    EXPECT_EQ(ResponseActions::RunRuleAction(&job), StatusCode::Success);
    return Outcome();
  }
  // The alert as it reached the output.
  RuleResponseOutcome Outcome() {
    RuleResponseOutcome outcome;
    std::vector<Value::Map> sent = Responses();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return outcome;
    outcome.alert = std::move(sent.back());
    outcome.alert.GetAtPath("event.risk_score", outcome.risk);
    outcome.alert.GetAtPath("event.severity", outcome.severity);
    size_t count = 0;
    outcome.alert.GetVectorSize("Responses", count);
    for (size_t i = 0; i < count; ++i) {
      Value::Map entry;
      outcome.alert.GetMapFromArray("Responses", i, entry);
      outcome.responses.push_back(std::move(entry));
    }
    return outcome;
  }
  static std::string Text(const Value::Map& map, const char* path) {
    std::string value;
    map.GetAtPath(path, value);
    return value;
  }
  static int64_t Result(const Value::Map& entry) {
    int64_t value = 1;
    entry.GetS64("result", value);
    return value;
  }

  ProcessCache cache;
};

TEST_F(RuleResponseTest, KillOfACachedChildIsRecordedAndScoredAsResponded) {
  TestChild child;
  // The event time lies an hour after the start: only the creation time matches the process.
  CacheProcess(cache, child.Pid(), "child-entity", "", child.StartSeconds());
  const RuleResponseOutcome outcome = Run(Rule(RulesEngine::Production, {Action(RuleAction::KillProcess)}),
                                          AlertFor("child-entity"));
  EXPECT_EQ(child.KilledBy(), SIGKILL);
  ASSERT_EQ(outcome.responses.size(), 1u);
  const Value::Map& entry = outcome.responses[0];
  EXPECT_EQ(Text(entry, "message"), "Success");
  EXPECT_EQ(Result(entry), 0);
  EXPECT_EQ(Text(entry, "process.entity_id"), "child-entity");
  EXPECT_EQ(Text(entry, "process.name"), "sleep");
  uint64_t pid = 0;
  entry.GetAtPath("process.pid", pid);
  EXPECT_EQ(pid, static_cast<uint64_t>(child.Pid()));
  EXPECT_EQ(Text(entry, "action.action"), "kill_process");
  EXPECT_FALSE(Text(entry, "@timestamp").empty());
  EXPECT_EQ(outcome.risk, 73u);
  EXPECT_EQ(outcome.severity, 73u);
  EXPECT_EQ(Text(outcome.alert, "event.outcome"), "success");
}

TEST_F(RuleResponseTest, FailedAndSkippedResponsesAreScoredAsDetections) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::vector<uint8_t> actions;
    bool targetGone;
    bool targetSelf;
    std::vector<std::pair<std::string, int64_t>> responses;
  };
  const Case cases[] = {
      {"process gone", RulesEngine::Production, {RuleAction::KillProcess}, true, false,
       {{"Requested process was not found", StatusCode::RequestedProcessWasNotFound}}},
      {"own pid", RulesEngine::Production, {RuleAction::KillProcess}, false, true,
       {{"Failed to kill process", StatusCode::FailedToKillProcess}}},
      {"diagnostic", RulesEngine::Diagnostic, {RuleAction::KillProcess, RuleAction::KillProcessTree}, false, false, {}},
      {"two rollbacks", RulesEngine::Production, {RuleAction::Rollback, RuleAction::Rollback}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installed.output = std::make_shared<RecordingOutput>();
    Comms::SetDocumentOutput(installed.output);
    TestChild child;
    const std::string entity = std::string("entity-") + c.name;
    CacheProcess(cache, c.targetSelf ? getpid() : child.Pid(), entity, "", c.targetSelf ? 0 : child.StartSeconds());
    if (c.targetGone) child.Reap();
    std::vector<std::shared_ptr<RuleAction>> actions;
    for (uint8_t kind : c.actions) actions.push_back(Action(kind));
    LogCapture log;
    const RuleResponseOutcome outcome = Run(Rule(c.kind, actions), AlertFor(entity));
    ASSERT_EQ(outcome.responses.size(), c.responses.size());
    for (size_t i = 0; i < c.responses.size(); ++i) {
      EXPECT_EQ(Text(outcome.responses[i], "message"), c.responses[i].first);
      EXPECT_EQ(Result(outcome.responses[i]), c.responses[i].second);
    }
    EXPECT_EQ(outcome.risk, 99u);
    EXPECT_EQ(outcome.severity, 99u);
    if (!c.targetGone && !c.targetSelf) {
      EXPECT_EQ(child.KilledBy(std::chrono::milliseconds(30)), 0) << "nothing killed";
    }
    if (c.actions.size() == 2 && c.actions[1] == RuleAction::Rollback) {
      EXPECT_EQ(log.Count("Rollback action is invalid for this platform"), 1u);
      EXPECT_EQ(log.Count("Skipping secondary rollback action"), 1u);
    }
  }
}

TEST_F(RuleResponseTest, TreeKillAfterAKillOfTheRootIsNotAFailureAndCatchesLateChildren) {
  TestChild top, child, grandchild, stranger;
  CacheProcess(cache, top.Pid(), "root-entity", "", top.StartSeconds());
  CacheProcess(cache, child.Pid(), "child-entity", "root-entity", child.StartSeconds());
  CacheProcess(cache, grandchild.Pid(), "grandchild-entity", "child-entity", grandchild.StartSeconds());
  CacheProcess(cache, stranger.Pid(), "stranger-entity", "", stranger.StartSeconds());
  auto alert = AlertFor("root-entity");
  std::thread response([&] {
    Run(Rule(RulesEngine::Production, {Action(RuleAction::KillProcess), Action(RuleAction::KillProcessTree)}), alert);
  });
  ASSERT_EQ(grandchild.KilledBy(), SIGKILL);
  // Forked in the quiet window and entered into the cache by the sensors.
  TestChild late;
  CacheProcess(cache, late.Pid(), "late-entity", "grandchild-entity", late.StartSeconds());
  response.join();
  EXPECT_EQ(top.KilledBy(), SIGKILL);
  EXPECT_EQ(child.KilledBy(), SIGKILL);
  EXPECT_EQ(late.KilledBy(), SIGKILL);
  EXPECT_EQ(stranger.KilledBy(std::chrono::milliseconds(30)), 0);

  const RuleResponseOutcome outcome = Outcome();
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Value::Map& entry : outcome.responses)
    seen.emplace_back(Text(entry, "process.entity_id"), Text(entry, "message"));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"root-entity", "Success"},
      {"root-entity", "Process was already killed"},
      {"child-entity", "Success"},
      {"grandchild-entity", "Success"},
      {"late-entity", "Success"},
  };
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(outcome.responses.size(), expected.size());
  EXPECT_EQ(Result(outcome.responses[1]), 0);
  EXPECT_EQ(outcome.risk, 73u);
  // The walk's callback is gone: a later process of the tree is left alone.
  TestChild after;
  CacheProcess(cache, after.Pid(), "after-entity", "late-entity", after.StartSeconds());
  EXPECT_EQ(after.KilledBy(std::chrono::milliseconds(50)), 0);
}

// The kernel id of a response thread, recorded by its body through the starter seam: once that
// task is gone the thread has finished, whether or not a start has reaped it already.
std::atomic<pid_t> startedTid{0};
ThreadBody startedBody = nullptr;

intptr_t RecordingBody(void* argument) {
  startedTid = static_cast<pid_t>(syscall(SYS_gettid));
  return startedBody(argument);
}

TEST_F(RuleResponseTest, RegistryReapsFinishedThreadsAndAFailedStartStillSendsTheAlert) {
  const auto rule = Rule(RulesEngine::Diagnostic, {});
  ResponseActions::SetRuleThreadStarterForTest([](Thread& thread, ThreadBody body, void* argument) {
    startedBody = body;
    return thread.Start(&RecordingBody, argument);
  });
  ASSERT_EQ(ResponseActions::StartRuleResponseThread(rule, AlertFor("none"), nullptr, &cache), StatusCode::Success);
  ResponseActions::SetRuleThreadStarterForTest(nullptr);
  const auto gone = [] {
    const pid_t tid = startedTid.load();
    return tid != 0 && !std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((installed.output->Documents().empty() || !gone()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(installed.output->Documents().size(), 1u);
  ASSERT_TRUE(gone());
  ASSERT_EQ(ResponseActions::StartRuleResponseThread(rule, AlertFor("none"), nullptr, &cache), StatusCode::Success);
  EXPECT_LE(ResponseActions::RuleResponseThreadCount(), 1u) << "the first thread was reaped";
  ResponseActions::JoinRuleResponseThreads();
  EXPECT_EQ(ResponseActions::RuleResponseThreadCount(), 0u);

  installed.output = std::make_shared<RecordingOutput>();
  Comms::SetDocumentOutput(installed.output);
  ResponseActions::SetRuleThreadStarterForTest([](Thread&, ThreadBody, void*) { return StatusCode{StatusCode::ExternalFailure}; });
  TestChild child;
  CacheProcess(cache, child.Pid(), "child-entity", "", child.StartSeconds());
  EXPECT_EQ(ResponseActions::StartRuleResponseThread(Rule(RulesEngine::Production, {Action(RuleAction::KillProcess)}),
                                                     AlertFor("child-entity"), nullptr, &cache),
            StatusCode::ExternalFailure);
  EXPECT_EQ(ResponseActions::RuleResponseThreadCount(), 0u);
  const RuleResponseOutcome outcome = Outcome();
  EXPECT_EQ(outcome.risk, 99u);
  EXPECT_TRUE(outcome.responses.empty());
  EXPECT_EQ(child.KilledBy(std::chrono::milliseconds(30)), 0);
}

// A kill rule of the rules engine, matched on the test's child.
class RuleResponseThroughTheEngine : public MatchFixture {
 protected:
  void SetUp() override {
    MatchFixture::SetUp();
    DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
    RulesEngine::Engine::Hooks hooks;
    hooks.notify = [](const EndUserNotification::Request&) { return StatusCode{0}; };
    hooks.startResponse = [this](const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                                 const std::shared_ptr<Value::Map>& alert) {
      return ResponseActions::StartRuleResponseThread(rule, alert, nullptr, &cache);
    };
    engine.SetHooks(std::move(hooks));
  }
  void TearDown() override {
    ResponseActions::JoinRuleResponseThreads();
    DataStreams::Publish(nullptr);
  }
  ProcessCache cache;
};

TEST_F(RuleResponseThroughTheEngine, KillRuleKillsTheChildAndSendsOneAlert) {
  TestChild child;
  CacheProcess(cache, child.Pid(), "entity-" + std::to_string(child.Pid()), "", child.StartSeconds());
  Load(RulesEngine::Production, 2,
       TestRules::Artifact({TestRules::Rule("kill", "process where process.name == \"sleep\"",
                        ",\"actions\":[{\"action\":\"kill_process\",\"state\":0,\"field\":\"process.entity_id\"}]")}));
  ASSERT_EQ(engine.HandleMatch(RulesEngine::Production, Match("kill", {Record(*Exec("sleep", child.Pid()))})),
            StatusCode::Success);
  EXPECT_EQ(child.KilledBy(), SIGKILL);
  ResponseActions::JoinRuleResponseThreads();
  const std::vector<std::string> documents = output.output->Documents();
  ASSERT_EQ(documents.size(), 1u);
  Value::Map alert;
  ASSERT_EQ(alert.ParseJson(documents[0], false), StatusCode::Success);
  size_t responses = 0;
  EXPECT_EQ(alert.GetVectorSize("Responses", responses), StatusCode::Success);
  EXPECT_EQ(responses, 1u);
  std::string name;
  alert.GetAtPath("rule.name", name);
  EXPECT_EQ(name, "Rule kill");
  uint64_t risk = 0;
  alert.GetAtPath("event.risk_score", risk);
  EXPECT_EQ(risk, 73u);
}

}  // namespace
