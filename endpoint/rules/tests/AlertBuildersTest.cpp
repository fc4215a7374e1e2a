#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "AlertDetails.h"
#include "AlertBuilders.h"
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
