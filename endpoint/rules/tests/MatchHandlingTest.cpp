#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptionlist.h"
#include "FilterListLoad.h"
#include "support/LogCapture.h"
#include "support/MatchFixture.h"
#include "support/RuleArtifacts.h"
#include "Trust.h"

namespace {

using TestRules::Artifact;
using TestRules::kBash;
using TestRules::Rule;

const char* const kKill =
    ",\"actions\":[{\"action\":\"kill_process\",\"state\":0,\"field\":\"process.entity_id\"}]";

struct HandleCase {
  const char* name;
  uint8_t kind;
  int32_t mode;
  std::string extra;  // added to the rule object
  size_t sent;
  std::vector<int32_t> notified;  // action codes
  size_t responses;
  std::vector<std::string> summary;  // the info lines after the rule name; empty: none
};

class HandleMatch : public MatchFixture {};

// Nothing is prevented while responses are dry runs: every mode yields the detection form.
void ExpectDetectionForm(const Value::Map& alert) {
  std::string message;
  alert.GetString("message", message);
  EXPECT_EQ(message, "Malicious Behavior Detection Alert: Rule r1");
  std::vector<std::string> types;
  Value::Map event;
  if (alert.GetMap("event", event) == StatusCode::Success) event.GetStringVector("type", types);
  EXPECT_EQ(types, (std::vector<std::string>{"info", "allowed"}));
}

TEST_F(HandleMatch, SendsNotifiesOrHandsOver) {
  const std::vector<HandleCase> cases = {
      {"prevent without actions",
       RulesEngine::Production,
       2,
       "",
       1,
       {1},
       0,
       {"  trusted:    false", "  alert sent: true"}},
      {"detect with actions",
       RulesEngine::Production,
       1,
       kKill,
       1,
       {1},
       0,
       {"  trusted:    false", "  alert sent: true"}},
      {"prevent with actions",
       RulesEngine::Production,
       2,
       kKill,
       0,
       {},
       1,
       {"  trusted:    false", "  alert sent: pending response action"}},
      {"diagnostic with actions", RulesEngine::Diagnostic, 1, kKill, 0, {}, 1, {}},
      {"diagnostic without actions", RulesEngine::Diagnostic, 1, "", 1, {}, 0, {}},
  };
  for (const HandleCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine.CreateEnvironment();
    output.output = std::make_shared<RecordingOutput>();
    Comms::SetDocumentOutput(output.output);
    notifications.clear();
    started.clear();
    Load(c.kind, c.mode, Artifact({Rule("r1", kBash, c.extra)}));
    LogCapture log({LogInfo});
    const auto event = Exec("bash", 4242);
    EXPECT_EQ(engine.HandleMatch(c.kind, Match("r1", {Record(*event)})), StatusCode::Success);
    const auto documents = output.output->Documents();
    ASSERT_EQ(documents.size(), c.sent);
    if (c.sent == 1) {
      Value::Map alert;
      ASSERT_EQ(alert.ParseJson(documents[0], false), StatusCode::Success);
      uint64_t risk = 0, severity = 0;
      EXPECT_EQ(alert.GetAtPath("event.risk_score", risk), StatusCode::Success);
      EXPECT_EQ(alert.GetAtPath("event.severity", severity), StatusCode::Success);
      EXPECT_EQ(risk, 99u);
      EXPECT_EQ(severity, 99u);
      std::string ruleset;
      alert.GetAtPath("rule.ruleset", ruleset);
      EXPECT_EQ(ruleset, c.kind == RulesEngine::Production ? "production" : "diagnostic");
      ExpectDetectionForm(alert);
    }
    std::vector<int32_t> actions;
    for (const auto& request : Notifications()) {
      actions.push_back(request.action);
      EXPECT_EQ(request.kind, EndUserNotification::Behavior);
      EXPECT_EQ(request.pid, 4242u);
      EXPECT_STREQ(request.ruleName.GetUtf8(true), "Rule r1");
    }
    EXPECT_EQ(actions, c.notified);
    ASSERT_EQ(started.size(), c.responses);
    if (c.responses == 1) {
      EXPECT_EQ(started[0].rule->id, "r1");
      ExpectDetectionForm(*started[0].alert);
    }
    // Only the match handling's own lines: other threads may log meanwhile.
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines())
      if (line.rfind("MatchHandling.cpp:", 0) == 0) lines.push_back(line);
    std::vector<std::string> summary;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("production rule match:") == std::string::npos) continue;
      ASSERT_GE(lines.size(), i + 3);
      EXPECT_NE(lines[i + 1].find("  id:         r1"), std::string::npos);
      EXPECT_NE(lines[i + 2].find("  name:       Rule r1"), std::string::npos);
      for (size_t j = i + 3; j < lines.size() && j < i + 5; ++j)
        summary.push_back(lines[j].substr(lines[j].find(' ') + 1));
    }
    EXPECT_EQ(summary, c.summary);
  }
}

TEST_F(HandleMatch, SuppressesExceptionsAndUnconfirmedReputation) {
  FilterLib::InstallFilterListLoader();
  Value::Map list;
  ASSERT_EQ(
      list.ParseJson(R"({"entries":[{"type":"simple","id":"e1","entries":[{"field":)"
                     R"("process.name","type":"exact","operator":"included","value":"vi"}]}]})",
                     false),
      StatusCode::Success);
  ASSERT_EQ(Exceptionlist::Global().Set(std::make_shared<Value::Map>(std::move(list)), nullptr),
            StatusCode::Success);
  engine.SetSavedFlags(true, true);
  Load(RulesEngine::Production, 2,
       Artifact({Rule("r1", "process where true"),
                 Rule("rep", "process where true", ",\"reputation\":true")}));
  struct Case {
    const char* name;
    const char* rule;
    const char* process;
  };
  const Case cases[] = {{"an exception matches", "r1", "vi"},
                        {"the reputation service does not confirm", "rep", "bash"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({LogInfo});
    engine.HandleMatch(RulesEngine::Production, Match(c.rule, {Record(*Exec(c.process, 7))}));
    EXPECT_EQ(log.Count("  trusted:    true"), 1u);
    EXPECT_EQ(log.Count("alert sent"), 0u);
  }
  EXPECT_TRUE(output.output->Documents().empty());
  EXPECT_TRUE(Notifications().empty());
  // The same rule for a process no exception names is sent.
  engine.HandleMatch(RulesEngine::Production, Match("r1", {Record(*Exec("bash", 7))}));
  EXPECT_EQ(output.output->Documents().size(), 1u);
  Value::Map empty;
  ASSERT_EQ(empty.ParseJson(R"({"entries":[]})", false), StatusCode::Success);
  Exceptionlist::Global().Set(std::make_shared<Value::Map>(std::move(empty)), nullptr);
}

// A sequence alert names the process of its first event; the trust lists are asked when the
// match is handled, so a list loaded after the events were seen decides.
TEST_F(HandleMatch, AlertsOfTrustedProcessesAreDropped) {
  FilterLib::InstallFilterListLoader();
  Load(RulesEngine::Production, 1, Artifact({Rule("seq", "process where true")}));
  const auto first = Exec("updater", 21);
  const auto second = Exec("bash", 22);
  struct Case {
    const char* name;
    const char* trusted;  // process.name on the user trust list; empty: no list
    size_t sent;
  };
  const Case cases[] = {
      {"no trust list", "", 1},
      {"the first event's process trusted", "updater", 0},
      {"only the second event's process trusted", "bash", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trust::Reset();
    if (*c.trusted != 0) {
      Value::Map list;
      ASSERT_EQ(list.ParseJson(std::string(R"({"entries":[{"type":"simple","id":"t1","entries":)"
                                           R"([{"field":"process.name","type":"exact",)"
                                           R"("operator":"included","value":")") +
                                   c.trusted + R"("}]}]})",
                               false),
                StatusCode::Success);
      ASSERT_EQ(Trust::Set(&list, nullptr), StatusCode::Success);
    }
    output.output = std::make_shared<RecordingOutput>();
    Comms::SetDocumentOutput(output.output);
    LogCapture log({LogInfo});
    engine.HandleMatch(RulesEngine::Production, Match("seq", {Record(*first), Record(*second)}));
    EXPECT_EQ(output.output->Documents().size(), c.sent);
    EXPECT_EQ(log.Count("  trusted:    true"), c.sent == 0 ? 1u : 0u);
    EXPECT_EQ(log.Count("alert sent"), c.sent);
  }
  Trust::Reset();
}

TEST_F(HandleMatch, DropsUnknownRulesAndCountsRefusedOutput) {
  Load(RulesEngine::Production, 1, Artifact({Rule("r1", kBash)}));
  LogCapture log({LogInfo});
  engine.HandleMatch(RulesEngine::Production, Match("gone", {Record(*Exec("bash", 1))}));
  engine.HandleMatch(7, Match("r1", {Record(*Exec("bash", 1))}));
  EXPECT_EQ(log.Count("production rule match:"), 0u);
  output.output->answer = StatusCode::Canceled;
  engine.HandleMatch(RulesEngine::Production, Match("r1", {Record(*Exec("bash", 1))}));
  EXPECT_EQ(log.Count("  alert sent: false"), 1u);
  EXPECT_TRUE(output.output->Documents().empty());
}

}  // namespace
