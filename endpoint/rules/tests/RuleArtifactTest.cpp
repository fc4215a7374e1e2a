#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Environment.h"
#include "RulesEngine.h"
#include "Value.h"
#include "support/LogCapture.h"
#include "support/RuleArtifacts.h"

namespace {

using RulesEngine::Engine;
using RulesEngine::ResponseEntry;
using TestRules::Artifact;
using TestRules::kBash;
using TestRules::kBroken;
using TestRules::Rule;

struct LoadCase {
  const char* name;
  std::string artifact;
  StatusCode status;
  std::string message;
  PolicyResponseStatus entryStatus;
  std::set<std::string> loaded;
  std::vector<std::string> logged;  // lines that must appear
};

std::set<std::string> CompiledIds(Engine& engine, uint8_t kind) {
  std::set<std::string> ids;
  engine.ReadEnvironment(kind, [&](const RulqLib::Environment& environment) {
    for (const auto& rule : environment.Rules()) ids.insert(rule.ruleId);
  });
  return ids;
}

std::vector<std::string> Rules(size_t good, size_t broken) {
  std::vector<std::string> rules;
  for (size_t i = 0; i < good; ++i) rules.push_back(Rule("g" + std::to_string(i), kBash));
  for (size_t i = 0; i < broken; ++i) rules.push_back(Rule("b" + std::to_string(i), kBroken));
  return rules;
}

std::set<std::string> Ids(const char* prefix, size_t count) {
  std::set<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.insert(prefix + std::to_string(i));
  return ids;
}

TEST(LoadRules, CountsRulesByTheirFates) {
  std::vector<std::string> eightOfNine = Rules(8, 1);
  eightOfNine.push_back(Rule("old", kBash, ",\"max_endpoint_version\":\"8.19.24\""));
  const std::vector<LoadCase> cases = {
      {"empty list",
       Artifact({}),
       StatusCode::Success,
       "Enabled 0 out of 0 malicious behavior rules",
       PolicyResponseStatus::Success,
       {},
       {}},
      {"version window",
       Artifact({Rule("below-max", kBash, ",\"max_endpoint_version\":\"8.19.24\""),
                 Rule("at-max", kBash, ",\"max_endpoint_version\":\"8.19.25\""),
                 Rule("pre-release", kBash, ",\"min_endpoint_version\":\"8.19.25-rc.1\""),
                 Rule("above-min", kBash, ",\"min_endpoint_version\":\"8.19.26\""),
                 Rule("build-part", kBash, ",\"min_endpoint_version\":\"8.20.0+77\""),
                 Rule("far-max", kBash, ",\"max_endpoint_version\":\"9.0.0\""),
                 Rule("minor", kBash, ",\"max_endpoint_version\":\"8.18.99\"")}),
       StatusCode::Success,
       "Enabled 3 out of 3 malicious behavior rules",
       PolicyResponseStatus::Success,
       {"at-max", "pre-release", "far-max"},
       {"Failed to initialize rule due to 'max_endpoint_version' mismatch 8.19.25 > 8.19.24",
        "Failed to initialize rule due to 'min_endpoint_version' mismatch 8.19.25 < 8.19.26"}},
      {"bound that is not text",
       Artifact({Rule("numeric", kBash, ",\"max_endpoint_version\":9"), Rule("ok", kBash)}),
       StatusCode::Success,
       "Enabled 1 out of 2 malicious behavior rules",
       PolicyResponseStatus::Failure,
       {"ok"},
       {"Required field 'max_endpoint_version' not found in rule"}},
      {"required keys",
       Artifact({"{\"query\":\"process where true\"}",
                 "{\"rule\":7,\"query\":\"process where true\"}",
                 "{\"rule\":{\"name\":\"n\"},\"query\":\"process where true\"}",
                 "{\"rule\":{\"id\":\"no-name\"},\"query\":\"process where true\"}",
                 "{\"rule\":{\"id\":\"no-query\",\"name\":\"n\"}}", "\"not an object\"",
                 Rule("ok", kBash)}),
       StatusCode::Success,
       "Enabled 1 out of 7 malicious behavior rules",
       PolicyResponseStatus::Failure,
       {"ok"},
       {"Required field 'rule' not found in rule", "Required field 'rule.id' not found in rule",
        "Required field 'rule.name' not found in rule", "Required field 'query' not found in rule",
        "Failed to retrieve spRule at index 5"}},
      {"actions",
       Artifact({Rule("both", kBash,
                      ",\"actions\":[{\"action\":\"kill_process\",\"tree\":true,\"state\":0,"
                      "\"field\":\"process.entity_id\"}],\"optional_actions\":[{\"action\":"
                      "\"isolate\",\"state\":0,\"field\":\"f\"},{\"action\":\"rollback\","
                      "\"state\":1,\"field\":\"process.entity_id\"}]"),
                 Rule("required-unsupported", kBash,
                      ",\"actions\":[{\"action\":\"isolate\",\"state\":0,\"field\":\"f\"}]"),
                 Rule("state-missing", kBash,
                      ",\"actions\":[{\"action\":\"kill_process\",\"field\":\"f\"}]")}),
       StatusCode::Success,
       "Enabled 1 out of 3 malicious behavior rules",
       PolicyResponseStatus::Failure,
       {"both"},
       {"Optional action at index 0 for rule id both is not supported",
        "failed to parse response action at index 0 for rule id: required-unsupported",
        "failed to parse response action at index 0 for rule id: state-missing"}},
      {"format string",
       Artifact({Rule("texts", kBash,
                      ",\"format_string\":[{\"text\":\"a\"},{\"state\":0,\"field\":\"f\"}]"),
                 Rule("state-only", kBash, ",\"format_string\":[{\"text\":\"a\"},{\"state\":0}]")}),
       StatusCode::Success,
       "Enabled 1 out of 2 malicious behavior rules",
       PolicyResponseStatus::Failure,
       {"texts"},
       {"Invalid FormatString entry for rule:\n  id:    state-only\n  entry: {\"state\":0}"}},
      {"8 of 9 is a warning",
       Artifact(eightOfNine),
       StatusCode::Success,
       "Enabled 8 out of 9 malicious behavior rules",
       PolicyResponseStatus::Warning,
       Ids("g", 8),
       {"Failed to initialize rule at index 8: Rule b0"}},
      {"7 of 10 is a failure",
       Artifact(Rules(7, 3)),
       StatusCode::Success,
       "Enabled 7 out of 10 malicious behavior rules",
       PolicyResponseStatus::Failure,
       Ids("g", 7),
       {}},
      {"a repeated id is refused",
       Artifact({Rule("dup", "process where process.name == \"first\"", "", "First"),
                 Rule("dup", "process where process.name == \"second\"", "", "Second"),
                 Rule("other", kBash)}),
       StatusCode::Success,
       "Enabled 2 out of 3 malicious behavior rules",
       PolicyResponseStatus::Failure,
       {"dup", "other"},
       {"Duplicate rule id dup at index 1 refused; the first rule with this id stays"}},
      {"too long a query",
       Artifact({Rule("long", "process where process.name == \"" +
                                  std::string(RulesEngine::kMaxQueryBytes, 'a') + "\""),
                 Rule("ok", kBash)}),
       StatusCode::Success,
       "Enabled 1 out of 2 malicious behavior rules",
       PolicyResponseStatus::Failure,
       {"ok"},
       {"Query of rule id long is 65568 bytes long, more than 65536"}},
      {"not JSON",
       "{\"rules\":[",
       StatusCode::InvalidInput,
       "Failed to process behavior protection artifact json",
       PolicyResponseStatus::Failure,
       {},
       {}},
      {"no rules list",
       "{\"rule\":[]}",
       StatusCode::NotFound,
       "Unable to get size of rules array",
       PolicyResponseStatus::Failure,
       {},
       {}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    LogCapture log;
    ResponseEntry entry;
    const StatusCode status = engine.LoadRules(c.artifact, RulesEngine::Production, 1, entry);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(entry.status, c.entryStatus);
    EXPECT_EQ(CompiledIds(engine, RulesEngine::Production), c.loaded);
    EXPECT_EQ(engine.RuleCount(RulesEngine::Production), c.loaded.size());
    EXPECT_EQ(engine.RuleCount(RulesEngine::Diagnostic), 0u);
    // Rule messages show twice: the error line and the debug summary's "error:" line.
    for (const std::string& line : c.logged) EXPECT_GE(log.Count(line), 1u) << line;
  }
}

// The metrics document lists the production rules' times before the diagnostic ones.
TEST(LoadRules, RuleTimesListTheProductionRulesFirst) {
  Engine engine;
  ResponseEntry entry;
  ASSERT_EQ(engine.LoadRules(Artifact({Rule("d1", kBash)}), RulesEngine::Diagnostic, 1, entry),
            StatusCode::Success);
  ASSERT_EQ(engine.LoadRules(Artifact({Rule("p1", kBash), Rule("p2", kBash)}),
                             RulesEngine::Production, 1, entry),
            StatusCode::Success);
  std::vector<RulqLib::RuleTime> times;
  engine.GetRuleTimes(times);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ((std::set<std::string>{times[0].ruleId, times[1].ruleId}),
            (std::set<std::string>{"p1", "p2"}));
  EXPECT_EQ(times[2].ruleId, "d1");
  for (const RulqLib::RuleTime& time : times) EXPECT_EQ(time.evaluationNs, 0u) << time.ruleId;
}

TEST(LoadRules, RefusedInputsBeforeTheWalk) {
  Engine engine;
  ResponseEntry entry;
  EXPECT_EQ(engine.LoadRules("", RulesEngine::Production, 1, entry), StatusCode::InvalidParameter);
  EXPECT_EQ(entry.status, PolicyResponseStatus::Failure);
  entry = {};
  EXPECT_EQ(engine.LoadRules(Artifact({}), 0, 1, entry), StatusCode::InvalidParameter);
  entry = {};
  std::string big = Artifact({Rule("a", kBash)});
  big.resize(RulesEngine::kMaxArtifactBytes + 1, ' ');
  EXPECT_EQ(engine.LoadRules(big, RulesEngine::Production, 1, entry), StatusCode::InvalidInput);
  EXPECT_EQ(entry.message,
            "Behavior protection artifact is 33554433 bytes long, more than 33554432");
  entry = {};
  std::string many = "{\"rules\":[";
  for (size_t i = 0; i <= RulesEngine::kMaxRules; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]}";
  EXPECT_EQ(engine.LoadRules(many, RulesEngine::Production, 1, entry), StatusCode::InvalidInput);
  EXPECT_EQ(entry.message, "Behavior protection artifact holds 20001 rules, more than 20000");
  EXPECT_EQ(engine.RuleCount(RulesEngine::Production), 0u);
}

TEST(LoadRules, KeepsWhatAlertsNeedOfEachRule) {
  Engine engine;
  ResponseEntry entry;
  const std::string artifact = Artifact(
      {Rule("r", kBash,
            ",\"promote\":2,\"actions\":[{\"action\":\"kill_process\",\"state\":1,\"field\":"
            "\"process.entity_id\"}],\"optional_actions\":[{\"action\":\"rollback\",\"state\":0,"
            "\"field\":\"process.entity_id\"},{\"action\":\"kill_process\",\"tree\":true,"
            "\"state\":0,\"field\":\"process.parent.entity_id\"}],\"labels\":[\"x\"]"),
       Rule("p", kBash, ",\"promote\":-1")});
  ASSERT_EQ(engine.LoadRules(artifact, RulesEngine::Diagnostic, 1, entry), StatusCode::Success);
  EXPECT_EQ(entry.message, "Enabled 2 out of 2 diagnostic malicious behavior rules");
  const auto rule = engine.FindRule(RulesEngine::Diagnostic, "r");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->name, "Rule r");
  EXPECT_EQ(rule->kind, RulesEngine::Diagnostic);
  EXPECT_EQ(rule->promote, 2u);
  EXPECT_EQ(rule->mode, 1);
  ASSERT_EQ(rule->actions.size(), 3u);
  EXPECT_EQ(rule->actions[0]->kind, RulesEngine::RuleAction::KillProcess);
  EXPECT_EQ(rule->actions[0]->state, 1u);
  EXPECT_EQ(rule->actions[1]->kind, RulesEngine::RuleAction::Rollback);
  EXPECT_EQ(rule->actions[2]->kind, RulesEngine::RuleAction::KillProcessTree);
  EXPECT_EQ(rule->actions[2]->field, "process.parent.entity_id");
  std::string label;
  EXPECT_EQ(rule->entry->GetArrayString("labels", 0, label), StatusCode::Success);
  EXPECT_EQ(label, "x");
  const auto negative = engine.FindRule(RulesEngine::Diagnostic, "p");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->promote, 0u);
}

TEST(LoadRules, ReputationRulesNeedTheServiceOrSampleCollection) {
  const std::string artifact =
      Artifact({Rule("rep", kBash, ",\"reputation\":true"), Rule("plain", kBash)});
  struct Case {
    bool reputation;
    bool samples;
    const char* message;
    size_t loaded;
  };
  const Case cases[] = {{false, false, "Enabled 1 out of 1 malicious behavior rules", 1},
                        {true, false, "Enabled 2 out of 2 malicious behavior rules", 2},
                        {false, true, "Enabled 2 out of 2 malicious behavior rules", 2}};
  for (const Case& c : cases) {
    Engine engine;
    LogCapture log;
    engine.SetSavedFlags(c.reputation, c.samples);
    ResponseEntry entry;
    ASSERT_EQ(engine.LoadRules(artifact, RulesEngine::Production, 1, entry), StatusCode::Success);
    EXPECT_EQ(entry.message, c.message);
    EXPECT_EQ(entry.status, PolicyResponseStatus::Success);
    EXPECT_EQ(engine.RuleCount(RulesEngine::Production), c.loaded);
    EXPECT_EQ(log.Count("Ignoring reputation rule Rule rep because reputation is disabled"),
              c.loaded == 1 ? 1u : 0u);
  }
}

}  // namespace
