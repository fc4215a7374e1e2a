#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "Value.h"

namespace {

using Status = PolicyResponseStatus;

Value::Map AllActions(Status status) {
  Value::Map response;
  for (int32_t id = 0; id < 23; ++id) {
    PolicyResponse::SetActionStatus(response, static_cast<PolicyAction>(id), "m", status);
  }
  return response;
}

std::string At(const Value::Map& document, const std::string& path) {
  std::string text;
  if (document.GetAtPath(path, text) != StatusCode::Success) return "<none>";
  return text;
}

TEST(ResponseBuildTest, ConfigurationStatusRanksAndFailsMissingActions) {
  struct Case {
    Status start, action, expected;
    bool missing;
  };
  for (const Case& c : {Case{Status::Success, Status::Warning, Status::Warning, false},
                        Case{Status::Warning, Status::Success, Status::Warning, false},
                        Case{Status::Success, Status::Unsupported, Status::Unsupported, false},
                        Case{Status::Success, Status::Unknown, Status::Failure, true},
                        Case{Status::Failure, Status::Unknown, Status::Failure, true}}) {
    Status status = c.start;
    EXPECT_EQ(PolicyResponse::SetConfigurationStatus(status, c.action, nullptr, nullptr),
              c.missing);
    EXPECT_EQ(status, c.expected);
  }
}

TEST(ResponseBuildTest, EverySuccessfulActionGivesASuccessfulResponse) {
  Value::Map out;
  Status overall = Status::Unknown;
  ASSERT_EQ(PolicyResponse::Build(out, overall, "n", "i", "pv", "v", AllActions(Status::Success)),
            StatusCode::Success);
  EXPECT_EQ(overall, Status::Success);
  EXPECT_EQ(At(out, "status"), "success");
  EXPECT_EQ(At(out, "name"), "n");
  EXPECT_EQ(At(out, "id"), "i");
  EXPECT_EQ(At(out, "version"), "v");
  EXPECT_EQ(At(out, "endpoint_policy_version"), "pv");
  EXPECT_EQ(At(out, "response.configurations.logging.status"), "success");
  std::vector<std::string> concerned;
  Value::Map logging;
  ASSERT_EQ(out.GetAtPath("response.configurations.logging", logging), StatusCode::Success);
  ASSERT_EQ(logging.GetStringVector("concerned_actions", concerned), StatusCode::Success);
  EXPECT_EQ(concerned, (std::vector<std::string>{"agent_connectivity", "load_config",
                                                 "configure_logging", "workflow"}));
  EXPECT_EQ(At(out, "response.diagnostic.malware.status"), "success");
  const std::vector<const char*> production = {"malware", "events", "streaming", "host_isolation",
                                               "response_actions", "logging",
                                               "memory_protection", "behavior_protection"};
  Value::Map configurations;
  ASSERT_EQ(out.GetAtPath("response.configurations", configurations), StatusCode::Success);
  EXPECT_EQ(configurations.Size(), production.size());
  Value::Map diagnostic;
  ASSERT_EQ(out.GetAtPath("response.diagnostic", diagnostic), StatusCode::Success);
  EXPECT_EQ(diagnostic.Size(), 3u);
}

TEST(ResponseBuildTest, OneActionDecidesTheConfigurationsThatTakeItUp) {
  struct Case {
    PolicyAction action;
    Status status;
    const char* overall;
    const char* logging;
    const char* diagnosticMalware;
    StatusCode result;
  };
  for (const Case& c : {
           // Diagnostic actions never change the overall status.
           Case{PolicyAction::ConfigureDiagnosticMalware, Status::Failure, "success", "success",
                "failure", StatusCode::Success},
           Case{PolicyAction::ConfigureLogging, Status::Warning, "warning", "warning", "success",
                StatusCode::Success},
           // An unsupported overall status counts as success.
           Case{PolicyAction::ConfigureHostIsolation, Status::Unsupported, "success", "success",
                "success", StatusCode::Success},
           Case{PolicyAction::AgentConnectivity, Status::Failure, "failure", "failure", "success",
                StatusCode::Success},
           // Recorded as unknown: every configuration taking it up fails, and so does the build.
           Case{PolicyAction::LoadConfig, Status::Unknown, "failure", "failure", "failure",
                StatusCode::Success},
       }) {
    SCOPED_TRACE(PolicyResponse::ActionName(c.action));
    Value::Map recorded = AllActions(Status::Success);
    // Unknown can only be written over the existing entry by replacing it.
    if (c.status == Status::Unknown) {
      Value::Map entry;
      ASSERT_EQ(recorded.GetMapFromArray("actions", 0, entry), StatusCode::Success);
      entry.SetString("status", "unknown");
    } else {
      PolicyResponse::SetActionStatus(recorded, c.action, "x", c.status);
    }
    Value::Map out;
    Status overall = Status::Unknown;
    EXPECT_EQ(PolicyResponse::Build(out, overall, "", "", "", "", recorded), c.result);
    EXPECT_EQ(At(out, "status"), c.overall);
    EXPECT_EQ(At(out, "response.configurations.logging.status"), c.logging);
    EXPECT_EQ(At(out, "response.diagnostic.malware.status"), c.diagnosticMalware);
    EXPECT_EQ(overall == Status::Failure, std::string(c.overall) == "failure");
  }
}

TEST(ResponseBuildTest, UnrecordedActionsBecomeWarningsAndFailTheBuild) {
  Value::Map recorded;
  PolicyResponse::SetActionStatus(recorded, PolicyAction::LoadConfig, "ok", Status::Success);
  Value::Map out;
  Status overall = Status::Unknown;
  EXPECT_EQ(PolicyResponse::Build(out, overall, "", "", "", "", recorded),
            StatusCode::InvalidState);
  EXPECT_EQ(overall, Status::Failure);
  EXPECT_EQ(At(out, "status"), "warning");
  size_t count = 0;
  ASSERT_EQ(out.GetVectorSize("actions", count), StatusCode::Success);
  EXPECT_EQ(count, 23u);
  EXPECT_EQ(PolicyResponse::GetActionStatus(out, PolicyAction::ConfigureLogging), "warning");
  // The recorded document is left as it was.
  ASSERT_EQ(recorded.GetVectorSize("actions", count), StatusCode::Success);
  EXPECT_EQ(count, 1u);
}

TEST(ResponseBuildTest, AnActionMissingFromTheTableIsLoggedAndFailsDiagnosticRows) {
  PolicyResponse::ActionStatusTable table;
  table[0] = {Status::Success, false};
  Value::Map document;
  Status overall = Status::Success;
  LogCapture capture({LogError});
  EXPECT_EQ(PolicyResponse::MapActionsToConfiguration(table, {0, 7}, "malware", false, overall,
                                                      document, {}),
            StatusCode::Success);
  EXPECT_EQ(capture.Count("Action 7 did not record a result"), 1u);
  EXPECT_EQ(At(document, "response.diagnostic.malware.status"), "failure");
  EXPECT_EQ(overall, Status::Success);
  EXPECT_TRUE(table[0].takenUp);

  table[1] = {Status::Unknown, false};
  EXPECT_EQ(PolicyResponse::MapActionsToConfiguration(table, {1}, "x", false, overall, document,
                                                      {}),
            StatusCode::UnexpectedFailure);
  table[2] = {Status::Unsupported, false};
  EXPECT_EQ(PolicyResponse::MapActionsToConfiguration(table, {0}, "y", true, overall, document,
                                                      {2}),
            StatusCode::Success);
  EXPECT_EQ(At(document, "response.configurations.y.status"), "success");
  EXPECT_EQ(overall, Status::Success);
}

TEST(ResponseBuildTest, StoresCountUnchangedVersions) {
  auto store = [](const char* version) {
    Value::Map document;
    if (version != nullptr) document.SetAtPath("Zivededi.policy.applied.version", true, version);
    PolicyConfig::StorePolicyResponse(document, 12);
    return PolicyConfig::GetStoredPolicyResponse();
  };
  store("first");
  EXPECT_EQ(store("first").sameVersionCount, 1u);
  EXPECT_EQ(store("first").sameVersionCount, 2u);
  PolicyConfig::StoredPolicyResponse changed = store("second");
  EXPECT_EQ(changed.sameVersionCount, 0u);
  EXPECT_EQ(changed.lastVersion, "second");
  EXPECT_EQ(changed.durationMs, 12u);
  EXPECT_EQ(At(changed.document, "Zivededi.policy.applied.version"), "second");
  PolicyConfig::StoredPolicyResponse none = store(nullptr);
  EXPECT_EQ(none.sameVersionCount, 0u);
  EXPECT_EQ(none.lastVersion, "");
}

}  // namespace

namespace {

TEST(ResponseBuildTest, UnknownActionsAndStatusTextsAreLoggedAndOverwritable) {
  LogCapture capture({LogError});
  Value::Map response;
  PolicyResponse::SetActionStatus(response, static_cast<PolicyAction>(40), "m",
                                  PolicyResponseStatus::Success);
  EXPECT_EQ(capture.Count("Unknown action 40"), 1u);
  Value::Map entry;
  ASSERT_EQ(response.GetMapFromArray("actions", 0, entry), StatusCode::Success);
  EXPECT_EQ(At(entry, "name"), "unknown_action");
  entry.SetString("status", "bogus");
  PolicyResponse::SetActionStatus(response, static_cast<PolicyAction>(40), "again",
                                  PolicyResponseStatus::Success);
  EXPECT_EQ(capture.Count("Invalid action status: bogus"), 1u);
  EXPECT_EQ(At(entry, "status"), "success");
  EXPECT_EQ(At(entry, "message"), "again");
}

}  // namespace
