#include <gtest/gtest.h>

#include "AgentComms.h"
#include "AgentStreams.h"
#include "support/AgentTestSupport.h"
#include "support/LogCapture.h"
#include "support/RecordingContext.h"

namespace {

using AgentComms::ClearCheckinErrors;
using AgentComms::FirstCheckinError;
using AgentComms::SetCheckinError;
using AgentComms::UnsetCheckinError;

class CheckinErrorsTest : public testing::Test {
 protected:
  void SetUp() override { AgentComms::ResetForTest(); }
  void TearDown() override { ClearCheckinErrors(); }
};

TEST_F(CheckinErrorsTest, OnlyTheFirstCodeCounts) {
  LogCapture log;
  SetCheckinError(-273);
  SetCheckinError(-273);
  EXPECT_EQ(log.Count("Agent checkin error already set: -273 Unable to connect to output server"), 1u);
  SetCheckinError(-5);
  EXPECT_EQ(FirstCheckinError(), -273);
  UnsetCheckinError(-273);
  EXPECT_EQ(FirstCheckinError(), -5);
  log.Clear();
  UnsetCheckinError(-273);
  EXPECT_EQ(log.Count("Unsetting"), 0u);
  ClearCheckinErrors();
  EXPECT_EQ(FirstCheckinError(), 0);
  log.Clear();
  ClearCheckinErrors();
  EXPECT_EQ(log.Count("Clearing"), 0u);
}

TEST_F(CheckinErrorsTest, ReportCarriesTheErrorAndDegrades) {
  agenttest::RecordingContext context("tok");
  proto::CheckinExpected expected;
  auto* running = expected.add_units();
  running->set_id("in");
  running->set_config_state_idx(4);
  auto* stopped = expected.add_units();
  stopped->set_id("out");
  stopped->set_type(proto::OUTPUT);
  stopped->set_state(proto::STOPPED);
  expected.set_features_idx(9);

  proto::CheckinObserved observed;
  ASSERT_EQ(AgentComms::BuildCheckinObserved(context, {2, 2}, "m", observed), 0);
  EXPECT_EQ(observed.units_size(), 0) << "nothing expected yet";
  EXPECT_EQ(observed.features_idx(), 0u);

  context.SetLastExpected(expected);
  struct Case {
    int32_t error;
    proto::State state;
    const char* message;
  };
  for (const Case& c : {Case{0, proto::HEALTHY, "Success"},
                        Case{-273, proto::DEGRADED, "Unable to connect to output server"}}) {
    ClearCheckinErrors();
    if (c.error != 0) SetCheckinError(c.error);
    ASSERT_EQ(AgentComms::BuildCheckinObserved(context, {2, 2}, "m", observed), 0);
    EXPECT_EQ(observed.token(), "tok");
    EXPECT_EQ(observed.version_info().name(), "Zivededi");
    EXPECT_EQ(observed.features_idx(), 9u);
    EXPECT_NE(observed.pid(), 0u);
    ASSERT_EQ(observed.units_size(), 2);
    EXPECT_EQ(observed.units(0).state(), c.state);
    EXPECT_EQ(observed.units(0).config_state_idx(), 4u);
    EXPECT_EQ(observed.units(1).state(), proto::STOPPED);
    for (const auto& unit : observed.units()) {
      const auto& error = unit.payload().fields().at("error").struct_value().fields();
      EXPECT_EQ(error.at("code").number_value(), c.error);
      EXPECT_EQ(error.at("message").string_value(), c.message);
    }
  }
}

// A policy that applied with errors reaches the agent with the application's status, so the
// degraded unit does not read "Success".
TEST_F(CheckinErrorsTest, APolicyStateOtherThanHealthyCarriesTheApplicationsFailure) {
  auto host = std::make_shared<agenttest::RecordingHost>();
  AgentComms::SetHost(host);
  agenttest::RecordingContext context("tok");
  proto::CheckinExpected expected;
  expected.add_units()->set_id("in");
  context.SetLastExpected(expected);
  struct Case {
    int32_t policyState;
    int32_t failure;
    int32_t checkinError;
    int32_t code;
    const char* message;
    proto::State state;
  };
  const Case cases[] = {
      {proto::DEGRADED, -146, 0, -146, "Policy was applied but with errors", proto::DEGRADED},
      {proto::FAILED, -217, 0, -217, "Initial Policy Application Failed", proto::FAILED},
      {proto::HEALTHY, 0, 0, 0, "Success", proto::HEALTHY},
      {proto::STARTING, 0, 0, 0, "Success", proto::STARTING},
      // A check-in error still comes first.
      {proto::DEGRADED, -146, -273, -273, "Unable to connect to output server", proto::DEGRADED},
  };
  for (const Case& c : cases) {
    ClearCheckinErrors();
    if (c.checkinError != 0) SetCheckinError(c.checkinError);
    host->policyFailure = c.failure;
    proto::CheckinObserved observed;
    ASSERT_EQ(AgentComms::BuildCheckinObserved(context, {c.policyState, c.policyState}, "m",
                                               observed),
              0);
    ASSERT_EQ(observed.units_size(), 1);
    EXPECT_EQ(observed.units(0).state(), c.state) << c.code;
    const auto& error = observed.units(0).payload().fields().at("error").struct_value().fields();
    EXPECT_EQ(error.at("code").number_value(), c.code);
    EXPECT_EQ(error.at("message").string_value(), c.message);
  }
  AgentComms::SetHost(nullptr);
}

TEST_F(CheckinErrorsTest, ReportStateRefusals) {
  auto host = std::make_shared<agenttest::RecordingHost>();
  AgentComms::SetHost(host);
  agenttest::RecordingContext context("tok");
  host->policyState = 6;
  EXPECT_EQ(context.ReportState("m"), -37);
  host->policyState = 2;
  EXPECT_EQ(context.ReportState("m"), 0);
  agenttest::RecordingContext tokenless("");
  EXPECT_EQ(tokenless.ReportState("m"), -230);
  AgentComms::Comms().stopping = true;
  EXPECT_EQ(context.ReportState("m"), -31);
  EXPECT_EQ(AgentComms::AgentContext::StateName(7), "");
  EXPECT_EQ(AgentComms::AgentContext::StateName(5), "STOPPING");
  AgentComms::SetHost(nullptr);
}

}  // namespace
