#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "AlertBuilders.h"
#include "EventOptions.h"
#include "KDS.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "RuleDetection.h"
#include "support/MatchFixture.h"
#include "support/RuleArtifacts.h"

namespace {

using TestRules::Artifact;
using TestRules::Rule;

// The alert without what the clock, the id generator and the machine decide.
std::string Normalized(const std::string& json) {
  Value::Map alert;
  EXPECT_EQ(alert.ParseJson(json, false), StatusCode::Success);
  for (const char* key :
       {"@timestamp", "event.created", "event.id", "event.sequence", "host", "agent", "norvane"}) {
    alert.RemoveAtPath(key);
  }
  size_t events = 0;
  alert.GetVectorSize("Events", events);
  for (size_t i = 0; i < events; ++i) {
    Value::Map event;
    if (alert.GetMapFromArray("Events", i, event) == StatusCode::Success) event.Remove("host");
  }
  return alert.ToJson();
}

std::string Golden(const std::string& name) {
  std::ifstream in(std::string(NORVANE_TEST_DATA_DIR) + "/alerts/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  while (!content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

class RuleAlert : public MatchFixture {
 protected:
  void SetUp() override {
    MatchFixture::SetUp();
    AgentGlobals& g = AgentGlobals::Instance();
    g.AgentId.Set(std::string("8f2b6c1e-agent"));
    g.HostId.Set(std::string("4d1c-host"));
    g.HostName.Set(std::string("Web-01"));
    DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
    RulesEngine::SetDetectionProcessCache(&cache_);
  }
  void TearDown() override {
    RulesEngine::SetDetectionProcessCache(nullptr);
    DataStreams::Publish(nullptr);
  }

  std::string Only() {
    const auto documents = output.output->Documents();
    EXPECT_EQ(documents.size(), 1u);
    return documents.empty() ? "" : Normalized(documents[0]);
  }

  ProcessCache cache_{16, 16};
};

// The promoted event is a process event: the cached process adds nothing.
TEST_F(RuleAlert, FilterMatch) {
  auto cached = std::make_shared<ProcessCacheEntry>();
  cached->SetPid(4242);
  cached->SetUniquePid("entity-4242");
  cached->SetProcessName("bash");
  cached->SetArgs(TextList{"bash", "-i"});
  cached->SetParentPid(1);
  ASSERT_EQ(cache_.Insert(cached), StatusCode::Success);
  Load(RulesEngine::Production, 1,
       Artifact(
           {Rule("r-1", "process where process.name == \"bash\"",
                 ",\"rule\":{\"id\":\"r-1\",\"name\":\"Interactive shell\",\"version\":\"1.0.2\"},"
                 "\"threat\":[{\"framework\":\"MITRE ATT&CK\"},\"odd\"],\"labels\":[\"shell\"]")}));
  auto exec = Exec("bash", 4242);
  engine.HandleMatch(RulesEngine::Production, Match("r-1", {Record(*exec)}));
  EXPECT_EQ(Only(), Golden("filter-match"));
}

std::shared_ptr<ProcessCacheEntry> Cached(int32_t pid, const std::string& entityId) {
  auto cached = std::make_shared<ProcessCacheEntry>();
  cached->SetPid(pid);
  cached->SetUniquePid(entityId);
  cached->SetProcessName("curl");
  cached->SetArgs(TextList{"curl", "-O"});
  cached->SetParentPid(1);
  return cached;
}

// The promoted file event brings its process, which the cached process completes.
TEST_F(RuleAlert, TwoTermSequence) {
  ASSERT_EQ(cache_.Insert(Cached(77, "entity-77")), StatusCode::Success);
  Load(RulesEngine::Diagnostic, 1,
       Artifact(
           {Rule("s-1", "sequence by process.pid [process where true] [file where true]",
                 ",\"promote\":1,\"labels\":[\"exec\",\"write\",\"unused\"]", "Exec then write")}));
  auto exec = Exec("curl", 77);
  auto file = MakeFileEvent(false);
  file->SetPid(77);
  file->SetFilePath(FileSystemPath("/tmp/payload"));
  file->SetFileName("payload");
  file->SetUniquePid("entity-77");
  file->SetTimestamp(133800000010000000ull);
  engine.HandleMatch(RulesEngine::Diagnostic, Match("s-1", {Record(*exec), Record(*file)}));
  EXPECT_EQ(Only(), Golden("two-term-sequence"));
}

// A pid reused by another process: the alert keeps what its own event said.
TEST_F(RuleAlert, ProcessCompletionNeedsTheSameEntity) {
  ASSERT_EQ(cache_.Insert(Cached(77, "entity-other")), StatusCode::Success);
  Load(RulesEngine::Production, 1, Artifact({Rule("f-1", "file where true", ",\"promote\":0")}));
  auto file = MakeFileEvent(false);
  file->SetPid(77);
  file->SetUniquePid("entity-77");
  engine.HandleMatch(RulesEngine::Production, Match("f-1", {Record(*file)}));
  Value::Map alert;
  ASSERT_EQ(alert.ParseJson(Only(), false), StatusCode::Success);
  Value::Map process;
  ASSERT_EQ(alert.GetMap("process", process), StatusCode::Success);
  EXPECT_EQ(process.ToJson(), R"({"entity_id":"entity-77","pid":77})");
}

// What one alert document says at a path, as JSON ("" when absent).
std::string JsonAt(const std::string& alertJson, const std::string& path) {
  Value::Map alert;
  EXPECT_EQ(alert.ParseJson(alertJson, false), StatusCode::Success);
  Value::Map found;
  return alert.GetAtPath(path, found) == StatusCode::Success ? found.ToJson() : "";
}

// The alerts of one pass share their events' document form; completing the process of one
// alert must not reach the events of any of them nor the other alert's process.
TEST_F(RuleAlert, AlertsOfOnePassKeepTheirOwnProcess) {
  ASSERT_EQ(cache_.Insert(Cached(77, "entity-77")), StatusCode::Success);
  Load(RulesEngine::Production, 1,
       Artifact({Rule("f-1", "file where true", ",\"promote\":0"),
                 Rule("f-2", "file where file.name == \"payload\"", ",\"promote\":0")}));
  auto file = MakeFileEvent(false);
  file->SetPid(77);
  file->SetFilePath(FileSystemPath("/tmp/payload"));
  file->SetFileName("payload");
  file->SetUniquePid("entity-77");
  engine.ProcessEvent(*file);
  const auto documents = output.output->Documents();
  ASSERT_EQ(documents.size(), 2u);
  for (const std::string& document : documents) {
    EXPECT_EQ(JsonAt(document, "Events[0].process"), R"({"entity_id":"entity-77","pid":77})");
    const std::string process = JsonAt(document, "process");
    EXPECT_NE(process.find(R"("name":"curl")"), std::string::npos) << process;
    EXPECT_NE(process.find(R"("entity_id":"entity-77")"), std::string::npos) << process;
  }
}

// An event with a hidden field gives the two rule sets different records; each alert must
// carry its own record's document, as an alert built alone from that record does.
TEST_F(RuleAlert, EachRuleSetAlertCarriesItsOwnRecord) {
  const std::string artifact = Artifact({Rule("r-1", TestRules::kBash)});
  Load(RulesEngine::Production, 1, artifact);
  Load(RulesEngine::Diagnostic, 1, artifact);
  auto exec = Exec("bash", 4242);
  exec->SetDiagnostic(true);
  ASSERT_TRUE(exec->HasAssignedHiddenFields());
  engine.ProcessEvent(*exec);
  const auto pass = output.output->Documents();
  ASSERT_EQ(pass.size(), 2u);

  std::shared_ptr<RulqLib::EventRecord> hidden;
  ASSERT_EQ(exec->BuildEventRecord(hidden, true), StatusCode::Success);
  engine.HandleMatch(RulesEngine::Production, Match("r-1", {Record(*exec)}));
  engine.HandleMatch(RulesEngine::Diagnostic, Match("r-1", {hidden}));
  const auto alone = output.output->Documents();
  ASSERT_EQ(alone.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Normalized(pass[i]), Normalized(alone[2 + i])) << i;
  }
  EXPECT_NE(JsonAt(pass[0], "Events[0]"), JsonAt(pass[1], "Events[0]"));
}

// Events of different kinds one after another through the whole pass: each alert reads as the
// alert built alone from its own event, so nothing kept between events (trees, envelopes,
// document forms) carries an earlier event's fields into a later one.
TEST_F(RuleAlert, AlertsOfEventsInARowAreTheirOwn) {
  Load(RulesEngine::Production, 1,
       Artifact({Rule("p-1", "process where true"), Rule("f-1", "file where true"),
                 Rule("n-1", "network where true")}));
  const auto file = [](int32_t pid, const std::string& path) {
    auto event = MakeFileEvent(false);
    event->SetPid(pid);
    event->SetFilePath(FileSystemPath(path));
    event->SetFileName(path.substr(path.rfind('/') + 1));
    return std::shared_ptr<Event>(event);
  };
  const auto connection = [](int32_t pid, const std::string& ip) {
    auto event = MakeNetworkEvent(false);
    event->SetPid(pid);
    event->SetDestinationIpAddress(ip);
    event->SetDestinationPort(443);
    return std::shared_ptr<Event>(event);
  };
  const auto sparse = [] {
    auto event = MakeProcessEvent(false);
    event->SetPid(9);
    return std::shared_ptr<Event>(event);
  };
  const std::vector<std::pair<const char*, std::shared_ptr<Event>>> events = {
      {"p-1", Exec("curl", 77)},       {"f-1", file(77, "/tmp/payload.sh")},
      {"n-1", connection(77, "10.1.2.3")}, {"p-1", sparse()},
      {"f-1", file(5, "/etc/x")},      {"p-1", Exec("bash", 78)},
      {"n-1", connection(9, "192.0.2.1")}};
  for (const auto& [rule, event] : events) engine.ProcessEvent(*event);
  for (const auto& [rule, event] : events) engine.HandleMatch(RulesEngine::Production, Match(rule, {Record(*event)}));
  const auto documents = output.output->Documents();
  ASSERT_EQ(documents.size(), 2 * events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(Normalized(documents[i]), Normalized(documents[events.size() + i])) << i;
  }
  EXPECT_NE(Normalized(documents[3]).find(R"("pid":9)"), std::string::npos);
  EXPECT_EQ(Normalized(documents[3]).find("curl"), std::string::npos);
}

// The host branch's document form is written once for the events that hold the same branch:
// a host fact changed between events shows in the next event's alert, and not in the alert
// already sent.
TEST_F(RuleAlert, EventsOfALaterHostFactCarryIt) {
  Load(RulesEngine::Production, 1, Artifact({Rule("r-1", TestRules::kBash)}));
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"Web-01", "web-01"}, {"Web-01", "web-01"}, {"db-7", "db-7"}, {"db-7", "db-7"}};
  for (size_t i = 0; i < rounds.size(); ++i) {
    AgentGlobals::Instance().HostName.Set(rounds[i].first);
    auto exec = Exec("bash", 4242 + static_cast<int32_t>(i));
    engine.ProcessEvent(*exec);
  }
  const auto documents = output.output->Documents();
  ASSERT_EQ(documents.size(), rounds.size());
  for (size_t i = 0; i < rounds.size(); ++i) {
    Value::Map alert;
    ASSERT_EQ(alert.ParseJson(documents[i], false), StatusCode::Success);
    Value::Map event;
    ASSERT_EQ(alert.GetMapFromArray("Events", 0, event), StatusCode::Success);
    std::string name, hostname;
    EXPECT_EQ(event.GetAtPath("host.name", name), StatusCode::Success);
    EXPECT_EQ(event.GetAtPath("host.hostname", hostname), StatusCode::Success);
    EXPECT_EQ(name, rounds[i].first) << i;
    EXPECT_EQ(hostname, rounds[i].first) << i;
    std::string envelopeName;
    EXPECT_EQ(alert.GetAtPath("host.name", envelopeName), StatusCode::Success);
    EXPECT_EQ(envelopeName, rounds[i].second) << i;
  }
}

// A rule's alerts start from a head the thread keeps for the rule and kind: each reads as the
// alert built alone from the envelope, whatever alert of the rule came before, its match, its
// kind, and whatever was written into it after it was built.
TEST_F(RuleAlert, AlertsFromTheRulesHeadReadAsAlertsBuiltAlone) {
  Load(RulesEngine::Production, 1,
       Artifact({Rule("r-1", "process where process.name == \"bash\"",
                      ",\"rule\":{\"id\":\"r-1\",\"name\":\"Shell\",\"version\":\"2\"},"
                      "\"threat\":[{\"framework\":\"MITRE ATT&CK\"}],\"labels\":[\"shell\"]"),
                 Rule("f-1", "file where true", ",\"promote\":0", "Written file")}));
  const auto exec = Exec("bash", 4242);
  const auto other = Exec("bash", 5000);
  auto file = MakeFileEvent(false);
  file->SetPid(5000);
  file->SetFilePath(FileSystemPath("/tmp/dropped"));
  const struct {
    const char* rule;
    std::shared_ptr<const RulqLib::EventRecord> event;
    bool production;
  } rows[] = {{"r-1", Record(*exec), true},  {"r-1", Record(*other), true},
              {"f-1", Record(*file), true},  {"r-1", Record(*exec), false},
              {"f-1", Record(*file), false}, {"r-1", Record(*other), true}};
  RulesEngine::EventDocuments documents;
  for (int round = 0; round < 2; ++round) {
    for (const auto& row : rows) {
      const std::string what = std::string(row.rule) + (row.production ? " production" : " diagnostic");
      const std::shared_ptr<const RulesEngine::BehaviorRule> rule =
          engine.FindRule(RulesEngine::Production, row.rule);
      ASSERT_TRUE(rule) << what;
      const RulqLib::QueryMatch match = Match(row.rule, {row.event});
      const auto build = [&](const AlertBuilders& builders) {
        std::shared_ptr<Value::Map> alert;
        EXPECT_EQ(row.production ? AlertBuilders::BuildProductionAlert(builders, alert)
                                 : AlertBuilders::BuildDiagnosticAlert(builders, alert),
                  StatusCode::Success);
        return alert;
      };
      AlertBuilders alone;
      alone.steps.emplace_back([&](std::shared_ptr<Value::Map>& alert, bool production) {
        return RulesEngine::BuildDetection(*rule, match, alert, production);
      });
      AlertBuilders headed;
      headed.envelopes = &documents.Envelopes();
      const RulesEngine::DetectionHead& head = RulesEngine::HeadOf(
          rule, row.production,
          documents.Envelopes().SharedOf(row.production ? AlertBuilders::kProductionAlertKind
                                                        : AlertBuilders::kDiagnosticAlertKind));
      headed.start = head.document.get();
      headed.steps.emplace_back([&](std::shared_ptr<Value::Map>& alert, bool production) {
        return RulesEngine::BuildDetection(*rule, match, alert, production, documents, &head);
      });
      const std::shared_ptr<Value::Map> expected = build(alone);
      const std::shared_ptr<Value::Map> alert = build(headed);
      ASSERT_TRUE(expected && alert) << what;
      EXPECT_EQ(Normalized(alert->ToJson()), Normalized(expected->ToJson())) << what;
      // What later writers (response actions, enrichment of the alert) change in place.
      for (const char* section : {"rule", "event"}) {
        Value::Map map;
        if (alert->GetMap(section, map) == StatusCode::Success) map.SetString("name", "changed");
      }
      Value::Map threat;
      threat.SetString("framework", "changed");
      alert->AppendMap("threat", threat);
      alert->SetString("message", "changed");
    }
  }
}

// Alerts of one rule and one event share the head's sections and the event's values instead of
// copying them; whatever path a later writer takes into one alert, the others, the head and the
// event's document keep what they had.
TEST_F(RuleAlert, AlertsShareSectionsAndCopyWhatOneWrites) {
  Load(RulesEngine::Production, 1,
       Artifact({Rule("r-1", "process where process.name == \"bash\"",
                      ",\"rule\":{\"id\":\"r-1\",\"name\":\"Shell\",\"version\":\"2\"},"
                      "\"threat\":[{\"framework\":\"MITRE ATT&CK\"}],\"labels\":[\"shell\"]")}));
  const auto exec = Exec("bash", 4242);
  const std::shared_ptr<const RulesEngine::BehaviorRule> rule =
      engine.FindRule(RulesEngine::Production, "r-1");
  ASSERT_TRUE(rule);
  const RulqLib::QueryMatch match = Match("r-1", {Record(*exec)});
  RulesEngine::EventDocuments documents;
  const RulesEngine::DetectionHead& head = RulesEngine::HeadOf(
      rule, true, documents.Envelopes().SharedOf(AlertBuilders::kProductionAlertKind));
  const std::string headJson = head.document->ToJson();
  const auto build = [&] {
    AlertBuilders builders;
    builders.envelopes = &documents.Envelopes();
    builders.start = head.document.get();
    builders.steps.emplace_back([&](std::shared_ptr<Value::Map>& alert, bool production) {
      return RulesEngine::BuildDetection(*rule, match, alert, production, documents, &head);
    });
    std::shared_ptr<Value::Map> alert;
    EXPECT_EQ(AlertBuilders::BuildProductionAlert(builders, alert), StatusCode::Success);
    return alert;
  };
  const std::shared_ptr<Value::Map> first = build();
  const std::shared_ptr<Value::Map> second = build();
  ASSERT_TRUE(first && second);
  for (const char* section : {"rule", "threat", "message", "agent", "process"})
    EXPECT_EQ(first->Find(section)->get(), second->Find(section)->get()) << section;
  EXPECT_NE(first->Find("event")->get(), second->Find("event")->get());
  const std::string secondJson = second->ToJson();
  const std::string eventJson = documents.Of(match.events[0].event)->ToJson();

  Value::Map section;
  ASSERT_EQ(first->GetOrAddMap("rule", section), StatusCode::Success);
  section.SetString("name", "changed");
  section.Remove("version");
  ASSERT_EQ(first->SetAtPath("threat[0].framework", false, "changed"), StatusCode::Success);
  ASSERT_EQ(first->SetAtPath("process.parent.name", true, "changed"), StatusCode::Success);
  ASSERT_EQ(first->SetAtPath("Events[0].process.name", false, "changed"), StatusCode::Success);
  Value::Map event;
  ASSERT_EQ(first->GetOrAddMap("event", event), StatusCode::Success);
  ASSERT_EQ(event.AppendString("category", "changed"), StatusCode::Success);
  ASSERT_EQ(first->RemoveAtPath("agent.id"), StatusCode::Success);
  ASSERT_EQ(first->RemoveAtPath("host.name"), StatusCode::Success);

  const std::string firstJson = first->ToJson();
  for (const char* changed :
       {R"("rule":{"id":"r-1","name":"changed","ruleset":"production"})",
        R"("threat":[{"framework":"changed"}])", R"("parent":{"args_count":0,"name":"changed"})",
        R"("name":"changed","parent")", R"("intrusion_detection","changed"])"})
    EXPECT_NE(firstJson.find(changed), std::string::npos) << changed;
  EXPECT_EQ(second->ToJson(), secondJson);
  EXPECT_EQ(head.document->ToJson(), headJson);
  EXPECT_EQ(documents.Of(match.events[0].event)->ToJson(), eventJson);
  EXPECT_EQ(Normalized(build()->ToJson()), Normalized(secondJson));
}

// A thread keeps a head per rule; once no rule set holds a rule (its policy replaced), its head
// does not keep it alive for long, while the heads of rules still held stay as they are.
TEST(DetectionHeads, HeadsOfRulesNoSetHoldsAreLetGo) {
  const auto envelope = std::make_shared<const Value::Map>();
  std::weak_ptr<const RulesEngine::BehaviorRule> replaced;
  {
    auto rule = std::make_shared<RulesEngine::BehaviorRule>();
    rule->name = "replaced";
    RulesEngine::HeadOf(rule, true, envelope);
    replaced = rule;
  }
  EXPECT_FALSE(replaced.expired()) << "its head holds it";
  std::vector<std::shared_ptr<RulesEngine::BehaviorRule>> held;
  std::vector<const Value::Map*> documents;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_shared<RulesEngine::BehaviorRule>());
    held.back()->name = "rule " + std::to_string(i);
    documents.push_back(RulesEngine::HeadOf(held.back(), true, envelope).document.get());
  }
  EXPECT_TRUE(replaced.expired());
  for (size_t i = 0; i < held.size(); i += 37) {
    const RulesEngine::DetectionHead& head = RulesEngine::HeadOf(held[i], true, envelope);
    EXPECT_EQ(head.document.get(), documents[i]) << i;
    std::string message;
    EXPECT_EQ(head.document->GetString("message", message), StatusCode::Success);
    EXPECT_EQ(message, "Malicious Behavior Detection Alert: rule " + std::to_string(i));
  }
}

}  // namespace
