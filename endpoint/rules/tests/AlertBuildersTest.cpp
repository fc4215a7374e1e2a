#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "AlertDetails.h"
#include "AlertBuilders.h"
#include "../../core/Environment.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "ProcessCache.h"
#include "ProcessCacheEntry.h"
#include "Value.h"

namespace {

struct BuildCase {
  const char* name;
  std::vector<int> steps;  // status of each step; 99: no callable
  std::vector<bool> conditions;
  StatusCode status;
  std::vector<std::string> ran;  // steps and conditions run, in order
};

TEST(AlertBuilders, RunsStepsThenConditions) {
  const std::vector<BuildCase> cases = {
      {"nothing to run", {}, {}, StatusCode::Success, {}},
      {"all pass", {0, 0}, {true}, StatusCode::Success, {"s0", "s1", "c0"}},
      {"a failing first step", {-7, 0}, {true}, StatusCode::NotFound, {"s0"}},
      {"a false condition after all steps",
       {0, 0},
       {true, false, true},
       StatusCode::RequiredConditionNotMet,
       {"s0", "s1", "c0", "c1"}},
      {"a step without a callable", {0, 99, 0}, {}, StatusCode::UnexpectedFailure, {"s0"}},
  };
  DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
  for (const BuildCase& c : cases) {
    for (const bool production : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (production ? " production" : " diagnostic"));
      std::vector<std::string> ran;
      AlertBuilders builders;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        if (c.steps[i] == 99) {
          builders.steps.emplace_back();
          continue;
        }
        builders.steps.emplace_back(
            [&ran, i, &c, production](std::shared_ptr<Value::Map>& alert, bool flag) {
              EXPECT_TRUE(alert);
              EXPECT_EQ(flag, production);
              ran.push_back("s" + std::to_string(i));
              return StatusCode{c.steps[i]};
            });
      }
      for (size_t i = 0; i < c.conditions.size(); ++i) {
        builders.conditions.emplace_back([&ran, i, &c](std::shared_ptr<Value::Map>&, bool) {
          ran.push_back("c" + std::to_string(i));
          return static_cast<bool>(c.conditions[i]);
        });
      }
      std::shared_ptr<Value::Map> alert;
      const StatusCode status = production ? AlertBuilders::BuildProductionAlert(builders, alert)
                                           : AlertBuilders::BuildDiagnosticAlert(builders, alert);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(ran, c.ran);
      ASSERT_TRUE(alert);
      std::string outcome, id, created, timestamp, kind;
      EXPECT_EQ(alert->GetAtPath("event.outcome", outcome), StatusCode::Success);
      EXPECT_EQ(outcome, "success");
      EXPECT_EQ(alert->GetAtPath("event.id", id), StatusCode::Success);
      EXPECT_FALSE(id.empty());
      EXPECT_EQ(alert->GetAtPath("event.created", created), StatusCode::Success);
      EXPECT_EQ(alert->GetString("@timestamp", timestamp), StatusCode::Success);
      EXPECT_EQ(created, timestamp);
      std::string dataset;
      alert->GetAtPath("event.dataset", dataset);
      EXPECT_EQ(dataset, production ? "endpoint.alerts" : "endpoint.diagnostic.collection");
    }
  }
  DataStreams::Publish(nullptr);
}

// A step keeps state in its own copy: a second build starts from the caller's list again.
TEST(AlertBuilders, EachBuildRunsCopiesOfTheSteps) {
  AlertBuilders builders;
  std::vector<int> seen;
  builders.steps.emplace_back([&seen, count = 0](std::shared_ptr<Value::Map>&, bool) mutable {
    seen.push_back(++count);
    return StatusCode{StatusCode::Success};
  });
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<Value::Map> alert = std::make_shared<Value::Map>();
    Value::Map* given = alert.get();
    EXPECT_EQ(AlertBuilders::BuildProductionAlert(builders, alert), StatusCode::Success);
    EXPECT_EQ(alert.get(), given);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));
}

// The alert without what each build decides anew: the clock, the id and the sequence.
std::string Unstamped(const Value::Map& alert) {
  Value::Map copy;
  copy.CopyFrom(alert);
  for (const char* key : {"@timestamp", "event.created", "event.id", "event.sequence"})
    copy.RemoveAtPath(key);
  return copy.ToJson();
}

uint64_t SequenceOf(const Value::Map& alert) {
  uint64_t sequence = 0;
  EXPECT_EQ(alert.GetAtPath("event.sequence", sequence), StatusCode::Success);
  return sequence;
}

// Alerts of one event started from the envelope kept for their kind read as alerts that wrote
// their own, one sequence each in build order; what a step or a later writer changes in the
// event and rule sections stays in its own alert, and a given document writes its own envelope.
TEST(AlertBuilders, AlertsFromAKeptEnvelopeReadAsAlertsBuiltAlone) {
  AgentGlobals& g = AgentGlobals::Instance();
  g.AgentId.Set(std::string("agent-1"));
  g.HostId.Set(std::string("host-1"));
  g.HostName.Set(std::string("Web-01"));
  g.IpAddresses.Set({"10.0.0.5", "10.0.0.5", "fe80::1"});
  g.MacAddresses.Set({"02-42-ac-11-00-02"});
  g.Domain.Set(std::string("corp"));
  DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
  auto enrichment = std::make_shared<Value::Map>();
  ASSERT_EQ(enrichment->ParseJson(R"({"labels":{"team":"blue"},"event":{"provider":"p"},"host":{"zone":"z1"}})",
                                  false),
            StatusCode::Success);
  DocumentEnrichment::Publish(enrichment);
  AlertBuilders::Step step = [](std::shared_ptr<Value::Map>& alert, bool production) {
    Value::Map event;
    alert->GetOrAddMap("event", event);
    event.SetString("action", production ? "rule_detection" : "diagnostic");
    event.AppendString("category", "intrusion_detection");
    Value::Map rule;
    alert->GetOrAddMap("rule", rule);
    rule.SetString("name", production ? "p" : "d");
    return StatusCode{StatusCode::Success};
  };
  const auto build = [&step](bool production, AlertEnvelopes* envelopes,
                             std::shared_ptr<Value::Map> alert = nullptr) {
    AlertBuilders builders;
    builders.envelopes = envelopes;
    builders.steps.push_back(step);
    EXPECT_EQ(production ? AlertBuilders::BuildProductionAlert(builders, alert)
                         : AlertBuilders::BuildDiagnosticAlert(builders, alert),
              StatusCode::Success);
    return alert;
  };
  const std::vector<bool> kinds = {true, true, false, true, false, false};
  AlertEnvelopes envelopes;
  std::vector<std::shared_ptr<Value::Map>> kept;
  uint64_t last = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    kept.push_back(build(kinds[i], &envelopes));
    const auto alone = build(kinds[i], nullptr);
    EXPECT_EQ(Unstamped(*kept.back()), Unstamped(*alone));
    EXPECT_GT(SequenceOf(*kept.back()), last);
    EXPECT_EQ(SequenceOf(*alone), SequenceOf(*kept.back()) + 1);
    last = SequenceOf(*alone);
  }
  const std::string second = Unstamped(*kept[1]);
  KDSEvent::SetRiskScore(*kept[0], 99);
  Value::Map rule;
  ASSERT_EQ(kept[0]->GetMap("rule", rule), StatusCode::Success);
  rule.SetString("ruleset", "changed");
  EXPECT_EQ(Unstamped(*kept[1]), second) << "another alert of the same envelope";
  EXPECT_EQ(Unstamped(*build(true, &envelopes)), Unstamped(*build(true, nullptr)))
      << "the kept envelope itself";
  EXPECT_EQ(Unstamped(*build(true, &envelopes)).find("changed"), std::string::npos);

  const auto given = [] {
    auto alert = std::make_shared<Value::Map>();
    alert->SetAtPath("host.name", true, "given");
    return alert;
  };
  EXPECT_EQ(Unstamped(*build(true, &envelopes, given())), Unstamped(*build(true, nullptr, given())));
  DocumentEnrichment::Publish(nullptr);
  DataStreams::Publish(nullptr);
}

// The envelope a thread keeps from event to event: one event after another, each fact it is
// written from changed in turn, the next event's alert reads as an alert that wrote its own
// envelope; with nothing changed the events' alerts share its sections.
TEST(AlertBuilders, AKeptEnvelopeFollowsEveryFactItIsWrittenFrom) {
  AgentGlobals& g = AgentGlobals::Instance();
  DataStreams::Publish(DataStreams::MakeDefaultTable("default"));
  const std::string version = Environment::GetVersion();
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}},
      {"agent id", [&g] { g.AgentId.Set(std::string("agent-2")); }},
      {"management agent id", [&g] { g.ManagementAgentId.Set(std::string("fleet-2")); }},
      {"host id", [&g] { g.HostId.Set(std::string("host-2")); }},
      {"host name", [&g] { g.HostName.Set(std::string("Db-02")); }},
      {"fully qualified name",
       [&g] {
         g.Fqdn.Set(std::string("db-02.corp"));
         g.FqdnEnabled.Set(true);
       }},
      {"domain", [&g] { g.Domain.Set(std::string("corp2")); }},
      {"addresses", [&g] { g.IpAddresses.Set({"10.9.9.9"}); }},
      {"hardware addresses", [&g] { g.MacAddresses.Set({"02-00-00-00-00-09"}); }},
      {"os version", [&g] { g.OsVersion.Set(std::string("13")); }},
      {"os full", [&g] { g.OsFull.Set(std::string("Debian 13")); }},
      {"os variant", [&g] { g.OsVariant.Set(std::string("Ubuntu")); }},
      {"os family", [&g] { g.OsFamily.Set(std::string("ubuntu")); }},
      {"kernel", [&g] { g.OsKernel.Set(std::string("6.9")); }},
      {"document fields",
       [] {
         auto fields = std::make_shared<Value::Map>();
         fields->SetAtPath("labels.team", true, "red");
         DocumentEnrichment::Publish(fields);
       }},
      {"data streams",
       [] { DataStreams::Publish(DataStreams::MakeDefaultTable("other")); }},
      {"agent version", [] { Environment::SetVersion("9.9.9"); }},
  };
  const auto build = [](AlertEnvelopes* envelopes) {
    AlertBuilders builders;
    builders.envelopes = envelopes;
    std::shared_ptr<Value::Map> alert;
    EXPECT_EQ(AlertBuilders::BuildProductionAlert(builders, alert), StatusCode::Success);
    return alert;
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    AlertEnvelopes before;
    const auto first = build(&before);
    change.apply();
    AlertEnvelopes after;
    const auto next = build(&after);
    EXPECT_EQ(Unstamped(*next), Unstamped(*build(nullptr)));
    const bool same = std::string(change.what) == "nothing";
    EXPECT_EQ(Unstamped(*next) == Unstamped(*first), same);
    Value::Map a, b;
    ASSERT_EQ(first->GetMap("host", a), StatusCode::Success);
    ASSERT_EQ(next->GetMap("host", b), StatusCode::Success);
    EXPECT_EQ(a.SharesWith(b), same);
  }
  Environment::SetVersion(version);
  g.FqdnEnabled.Set(false);
  DocumentEnrichment::Publish(nullptr);
  DataStreams::Publish(nullptr);
}

}  // namespace

namespace {

// The memory scanner's step: the cached process becomes the alert's process section and user.
TEST(AlertBuilders, ProcessStepWritesTheProcessAndItsUser) {
  ProcessCache cache(16, 16);
  AlertDetails::SetProcessCache(&cache);
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetPid(4000001);
  entry->SetUniquePid("entity-scan");
  entry->SetProcessName("scanned");
  entry->SetEffectiveUserName("alice");
  ASSERT_EQ(cache.Insert(entry), StatusCode::Success);
  AlertBuilders builders;
  builders.steps.push_back(AlertBuilders::ProcessStep(4000001, FromCache));
  std::shared_ptr<Value::Map> alert;
  EXPECT_EQ(AlertBuilders::BuildProductionAlert(builders, alert), StatusCode::Success);
  AlertDetails::SetProcessCache(nullptr);
  ASSERT_TRUE(alert);
  std::string name;
  uint64_t pid = 0;
  EXPECT_EQ(alert->GetAtPath("process.name", name), StatusCode::Success);
  EXPECT_EQ(alert->GetAtPath("process.pid", pid), StatusCode::Success);
  EXPECT_EQ(name, "scanned");
  EXPECT_EQ(pid, 4000001u);
  // This process, read from procfs, also names its user.
  AlertBuilders own;
  own.steps.push_back(
      AlertBuilders::ProcessStep(static_cast<uint64_t>(getpid()), FromCache | FromProc));
  std::shared_ptr<Value::Map> ownAlert;
  EXPECT_EQ(AlertBuilders::BuildProductionAlert(own, ownAlert), StatusCode::Success);
  std::string user;
  EXPECT_EQ(ownAlert->GetAtPath("user.name", user), StatusCode::Success);
  const passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(user, account->pw_name);
  EXPECT_EQ(ownAlert->GetAtPath("process.pid", pid), StatusCode::Success);
  EXPECT_EQ(pid, static_cast<uint64_t>(getpid()));
  // The cached process names no user: the alert gets none.
  EXPECT_FALSE(alert->Contains("user"));
  std::shared_ptr<Value::Map> none;
  EXPECT_EQ(AlertBuilders::ProcessStep(1, FromCache)(none, true), StatusCode::InvalidParameter);
}

}  // namespace
