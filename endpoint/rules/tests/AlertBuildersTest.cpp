#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AgentGlobals.h"
#include "AlertBuilders.h"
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
