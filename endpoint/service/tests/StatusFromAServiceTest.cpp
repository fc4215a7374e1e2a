#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "AgentComms.h"
#include "Environment.h"
#include "InstallPaths.h"
#include "Options.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyTestSupport.h"
#include "ServiceComms.h"
#include "ServiceCommsFunctions.h"
#include "StatusCommand.h"
#include "Value.h"
#include "support/Child.h"
#include "support/FakePeer.h"

namespace {

// The events component of this service cannot reach the kernel: its actions read warning.
StatusCode EventsWithoutKernel(const std::shared_ptr<const PolicySection>&, const ArtifactMap&,
                               Value::Map& response) {
  for (PolicyAction action : PolicyResponse::ComponentActions("events"))
    PolicyResponse::SetActionStatus(response, action, "no kernel support",
                                    PolicyResponseStatus::Warning);
  return StatusCode::Success;
}

constexpr const char* kPolicy = R"({"revision":"4","hubrik":{"agent":{"id":"agent-7"},
    "hosts":["hubrik.example"],"host":{"id":"host-3"}},"output":{"file":{"path":"/nonexistent/out.ndjson"}},
    "inputs":[{"id":"policy-9","name":"Linux servers","revision":"17"}]})";

class StatusFromAService : public testing::Test {
 protected:
  void SetUp() override { InstallLib::SetInstallRoot(root_.Path()); }
  void TearDown() override { InstallLib::SetInstallRoot(""); }

  // A service process below the scratch root: the policy core applied the signed policy, and
  // the command server answers with the service's own status handler. The agent channel is not
  // part of it; a connected agent is set as the channel would leave it.
  static int Service(bool eventsWithoutKernel, bool agentConnected) {
    PolicyTestSupport::ResetCore();
    if (eventsWithoutKernel &&
        PolicyConfig::RegisterConfigurationCallback("events", &EventsWithoutKernel) != 0)
      return 1;
    Value::Map policy, applied;
    if (policy.ParseJson(kPolicy, false) != 0) return 2;
    const StatusCode status = PolicyTestSupport::SignAndApply(policy, applied);
    if (agentConnected) {
      AgentComms::Comms().agentPid = 4242;
      AgentComms::Comms().connected = true;
    }
    if (ServiceComms::RegisterHandler(ServiceComms::Status,
                                      &ServiceCommsFunctions::HandleStatus) != 0 ||
        ServiceComms::Start() != 0)
      return 3;
    std::printf("applied: %s\nserving\n", StatusCode::GetName(status));
    std::fflush(stdout);
    for (;;) ::pause();
  }

  static std::string Printed(Options::StatusOutput form) {
    testing::internal::CaptureStdout();
    const StatusCode status = ServiceCommsFunctions::GetStatus(form, "");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  TempDir root_;
};

const std::string kEndpointInfo = "  - info\n    - version: " + Environment::GetVersion() +
                                  "\n    - commit: " + Environment::GetBuildCommit() + "\n";

// A policy applied with warnings: every form reports the service degraded, the human one with
// only the actions that did not succeed, the full and json ones with all of them by name.
TEST_F(StatusFromAService, ADegradedPolicyInEachForm) {
  ASSERT_EQ(geteuid(), 0u) << "the command server takes requests from root only";
  Child service([] { return Service(true, true); });
  ASSERT_TRUE(service.WaitForText("serving")) << service.Output();

  EXPECT_EQ(Printed(Options::Human),
            "- norvane-agent\n  - status: (HEALTHY) Connected\n"
            "- norvane-endpoint\n  - status: (DEGRADED) Running\n"
            "  - artifacts channel: default\n"
            "  - policy\n    - actions:\n"
            "      - configure_file_events: warning\n        - no kernel support\n"
            "      - configure_host_isolation: unsupported\n"
            "        - Host isolation is not supported\n"
            "      - configure_network_events: warning\n        - no kernel support\n"
            "      - configure_process_events: warning\n        - no kernel support\n"
            "      - detect_file_write_events: warning\n        - no kernel support\n"
            "      - detect_network_events: warning\n        - no kernel support\n"
            "      - detect_process_events: warning\n        - no kernel support\n");

  // Name, status and message of every action, in name order.
  const struct {
    const char* name;
    const char* status;
    const char* message;
  } actions[] = {
      {"agent_connectivity", "success", "Successfully connected to Agent"},
      {"configure_diagnostic_malicious_behavior", "success", "configured by rulesEngine"},
      {"configure_diagnostic_malware", "success", "configured by fileScore"},
      {"configure_diagnostic_memory_threat", "success", "configured by memoryProtection"},
      {"configure_file_events", "warning", "no kernel support"},
      {"configure_host_isolation", "unsupported", "Host isolation is not supported"},
      {"configure_logging", "success", "Successfully read logging configuration"},
      {"configure_malicious_behavior", "success", "configured by rulesEngine"},
      {"configure_malware", "success", "configured by fileScore"},
      {"configure_memory_threat", "success", "configured by memoryProtection"},
      {"configure_network_events", "warning", "no kernel support"},
      {"configure_output", "success", "configured by comms"},
      {"configure_process_events", "warning", "no kernel support"},
      {"configure_response_actions", "success", "configured by responseActions"},
      {"configure_user_notification", "success", "configured by endUserNotification"},
      {"configure_yara_rule_loading", "success", "configured by alerts"},
      {"detect_file_write_events", "warning", "no kernel support"},
      {"detect_network_events", "warning", "no kernel support"},
      {"detect_process_events", "warning", "no kernel support"},
      {"download_global_artifacts", "success", "Global artifacts are available for use"},
      {"download_user_artifacts", "success", "Successfully downloaded user artifacts"},
      {"load_config", "success", "Successfully parsed configuration"},
      {"workflow", "success", "Successfully executed all workflows"},
  };
  std::string fullActions, jsonActions;
  for (const auto& a : actions) {
    fullActions += std::string("      - ") + a.name + ": " + a.status + "\n        - " +
                   a.message + "\n";
    jsonActions += std::string(jsonActions.empty() ? "" : ",") + R"({"message":")" + a.message +
                   R"(","name":")" + a.name + R"(","status":")" + a.status + R"("})";
  }

  EXPECT_EQ(Printed(Options::Full),
            "- norvane-agent\n  - status: (HEALTHY) Connected\n  - info\n    - PID: 4242\n"
            "- norvane-endpoint\n  - status: (DEGRADED) Running\n" +
                kEndpointInfo +
                "    - id: agent-7\n"
                "  - state\n    - host isolating: No\n    - artifacts channel: default\n"
                "    - artifacts manifest type: stable\n    - artifacts snapshot: \n"
                "    - artifacts update age: 0\n"
                "  - policy\n    - name: Linux servers\n    - id: policy-9\n    - revision: 17\n"
                "    - Agent policy revision: 4\n    - actions:\n" +
                fullActions);

  EXPECT_EQ(Printed(Options::Json),
            R"({"norvane-agent":{"info":{"pid":4242},"status":"(HEALTHY) Connected"},)"
            R"("norvane-endpoint":{"info":{"commit":")" +
                Environment::GetBuildCommit() + R"(","id":"agent-7","version":")" +
                Environment::GetVersion() + R"("},"policy":{"actions":[)" + jsonActions +
                R"(],"agent_policy_revision":"4","id":"policy-9","name":"Linux servers",)"
                R"("revision":"17"},"state":{"artifacts_channel":"default",)"
                R"("artifacts_manifest_type":"stable","artifacts_snapshot":"",)"
                R"("artifacts_update_age":0,"host_isolating":false},)"
                R"("status":"(DEGRADED) Running"}})"
                "\n");
}

// Every built component succeeded and the absent ones are unsupported: the policy as a whole
// succeeded, so the human form shows no actions; no agent is connected.
TEST_F(StatusFromAService, AHealthyPolicyWithoutAnAgent) {
  ASSERT_EQ(geteuid(), 0u) << "the command server takes requests from root only";
  Child service([] { return Service(false, false); });
  ASSERT_TRUE(service.WaitForText("serving")) << service.Output();
  ASSERT_NE(service.Find("applied: Success"), std::string::npos) << service.Output();
  EXPECT_EQ(Printed(Options::Human),
            "- norvane-agent\n  - status: (FAILED) Not connected\n"
            "- norvane-endpoint\n  - status: (HEALTHY) Running\n"
            "  - artifacts channel: default\n");
  const std::string full = Printed(Options::Full);
  EXPECT_EQ(full.substr(0, full.find("  - state\n")),
            "- norvane-agent\n  - status: (FAILED) Not connected\n"
            "- norvane-endpoint\n  - status: (HEALTHY) Running\n" +
                kEndpointInfo + "    - id: agent-7\n");
}

}  // namespace
