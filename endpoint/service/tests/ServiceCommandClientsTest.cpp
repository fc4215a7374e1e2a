#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "InstallPaths.h"
#include "MemoryDump.h"
#include "ServiceComms.h"
#include "ServiceCommsFunctions.h"
#include "Environment.h"
#include "StatusCommand.h"
#include "Value.h"
#include "support/FakePeer.h"

namespace {

// The clients against a fake service at the socket of an installation in a scratch root.
class ServiceCommandClients : public testing::Test {
 protected:
  void SetUp() override { InstallLib::SetInstallRoot(root_.Path()); }
  void TearDown() override {
    ServiceComms::Shutdown();
    ServiceComms::RemoveAllHandlers();
    InstallLib::SetInstallRoot("");
  }

  // The service answers one command with a fixed status and reply, and keeps the request.
  void Serve(uint8_t command, StatusCode status, std::string reply = "") {
    ASSERT_EQ(ServiceComms::RegisterHandler(
                  command,
                  [this, status, reply](const std::string& request, std::string& out) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                    out = reply;
                    return status;
                  }),
              0);
  }
  void StartService() { ASSERT_EQ(ServiceComms::Start(), 0); }
  void SetReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = reply;
  }

  template <typename Call>
  std::string Printed(Call call, StatusCode& status) {
    testing::internal::CaptureStdout();
    status = call();
    return testing::internal::GetCapturedStdout();
  }

  // The requests so far; handlers run on the service's own threads.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  TempDir root_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string reply_;  // what the status handler answers
};

TEST_F(ServiceCommandClients, FailedCommandsNeverReportSuccess) {
  const struct {
    const char* what;
    std::function<StatusCode()> call;
    const char* printed;
  } cases[] = {
      {"memorydump", [] { return MemoryDump::RequestDump(false, 60000); },
       "Unable to communicate with Zivededi: Denied\nThe Zivededi service is not running\n"},
      {"diagnostics", [] { return ServiceCommsFunctions::CreateDiagnostics(); },
       "Failure sending Zivededi diagnostics message. Send status: Denied. Command Status: "
       "Undefined error\nThe Zivededi service is not running\n"},
      {"status",
       [] { return ServiceCommsFunctions::GetStatus(Options::Human, ""); },
       "Failure sending Zivededi status message. Send status: Denied. Command Status: Undefined "
       "error\nThe Zivededi service is not running\n"},
      {"send metadata", [] { return ServiceCommsFunctions::SendMetadata(); },
       "The Zivededi service is not running\n"},
      {"stop", [] { return ServiceCommsFunctions::SendStop(false); },
       "The Zivededi service is not running\n"},
  };
  // No service at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StatusCode status;
    EXPECT_EQ(Printed(c.call, status), c.printed);
    EXPECT_EQ(status, StatusCode::Denied);
  }
  EXPECT_EQ(ServiceCommsFunctions::SendHealthCheck(), StatusCode::Unreachable);

  // A service that refuses every command; a status whose negation is a multiple of 256 too.
  Serve(ServiceComms::MemoryDump, StatusCode::Denied, "too soon");
  Serve(ServiceComms::Diagnostics, StatusCode::IoError);
  Serve(ServiceComms::Status, StatusCode::InvalidState);
  Serve(ServiceComms::SendMetadata, StatusCode(-256));
  Serve(ServiceComms::StopService, StatusCode::InvalidInput);
  Serve(ServiceComms::HealthCheck, StatusCode::Unreachable);
  StartService();
  const struct {
    const char* what;
    std::function<StatusCode()> call;
    const char* printed;
    StatusCode expected;
  } refused[] = {
      {"memorydump", [] { return MemoryDump::RequestDump(true, 60000); },
       "Unable to perform memory dump: Denied, too soon\n", StatusCode::Denied},
      {"diagnostics", [] { return ServiceCommsFunctions::CreateDiagnostics(); },
       "Unknown error in creating endpoint diagnostics output. Is endpoint running?\n\n",
       StatusCode::IoError},
      {"status", [] { return ServiceCommsFunctions::GetStatus(Options::Json, ""); },
       "Unknown error in retrieving endpoint status.\n", StatusCode::InvalidState},
      {"send metadata", [] { return ServiceCommsFunctions::SendMetadata(); }, "",
       StatusCode(-256)},
      {"stop", [] { return ServiceCommsFunctions::SendStop(true); }, "",
       StatusCode::InvalidInput},
      {"verify", [] { return ServiceCommsFunctions::SendHealthCheck(); }, "",
       StatusCode::Unreachable},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    StatusCode status;
    EXPECT_EQ(Printed(c.call, status), c.printed);
    EXPECT_EQ(status, c.expected);
  }
}

TEST_F(ServiceCommandClients, RequestsCarryTheirPayloads) {
  Serve(ServiceComms::MemoryDump, StatusCode::Success, "/opt/dump.core");
  Serve(ServiceComms::Diagnostics, StatusCode::Success, "/opt/diag.zip");
  Serve(ServiceComms::SendMetadata, StatusCode::Success);
  Serve(ServiceComms::StopService, StatusCode::Success);
  Serve(ServiceComms::HealthCheck, StatusCode::Success);
  StartService();
  StatusCode status;

  EXPECT_EQ(Printed([] { return MemoryDump::RequestDump(true, 1800000); }, status),
            "Memory dump has been saved to: /opt/dump.core\n");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(Requests().size(), 1u);
  const std::string expected("\x01\0\0\0\0\0\0\0\x40\x77\x1b\0\0\0\0\0\0\0\0\0\0\0\0\0", 24);
  EXPECT_EQ(Requests()[0], expected);

  EXPECT_EQ(Printed([] { return ServiceCommsFunctions::CreateDiagnostics(); }, status),
            "Created endpoint diagnostics output located at /opt/diag.zip\n\n"
            "***** WARNING *****\n"
            "Created archive may contain plain text credentials.\n"
            "Ensure that files in archive are redacted before sharing.\n"
            "*******************\n\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Requests()[1], std::string(1, '\0'));

  EXPECT_EQ(ServiceCommsFunctions::SendMetadata(), 0);
  EXPECT_EQ(Requests()[2], "");
  EXPECT_EQ(ServiceCommsFunctions::SendStop(true), 0);
  EXPECT_EQ(Requests()[3], R"({"uninstall":true})");
  EXPECT_EQ(ServiceCommsFunctions::SendStop(false), 0);
  EXPECT_EQ(Requests()[4], R"({"uninstall":false})");
  EXPECT_EQ(ServiceCommsFunctions::SendHealthCheck(), 0);
  EXPECT_EQ(Requests()[5], std::string("\x01\0\0\0", 4));
}

TEST(MemoryDumpRequest, Layout) {
  MemoryDump::MemoryDumpRequest request;
  request.timeoutMs = 0x0102030405060708ull;
  std::string bytes = request.Encode();
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes, std::string("\0\0\0\0\0\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01\0\0\0\0\0\0\0\0",
                               24));
}

const char* kPolicyReply = R"({
  "agent_connected": true, "agent_pid": 4242,
  "endpoint_version": "8.19.25", "endpoint_commit": "abc123",
  "policy_response": {
    "agent": {"id": "agent-1"},
    "Zivededi": {
      "state": {"isolation": true},
      "policy": {"applied": {
        "status": "STATUS", "id": "policy-7", "version": "12", "endpoint_policy_version": "3",
        "name": "Default",
        "artifacts": {"global": {"snapshot": "2026-12-01", "channel": "rapid",
                                 "manifest_type": "stable", "update_age": 4}},
        "actions": [
          {"name": "load_config", "status": "success", "message": "ok"},
          {"name": "configure_kernel", "status": "failure", "message": "first"},
          {"name": "apply_rules", "status": "warning", "message": "rules late"},
          {"name": "configure_kernel", "status": "failure", "message": "kernel refused"}
        ]}}}}})";

std::string PolicyReply(const std::string& appliedStatus) {
  std::string text = kPolicyReply;
  text.replace(text.find("STATUS"), 6, appliedStatus);
  return text;
}

// The full form of the successful policy reply.
std::string FullSuccess(const std::string& version, const std::string& commit) {
  return "- norvane-agent\n  - status: (HEALTHY) Connected\n  - info\n    - PID: 4242\n"
         "- norvane-endpoint\n  - status: (HEALTHY) Running\n"
         "  - info\n    - version: " + version + "\n    - commit: " + commit +
         "\n    - id: agent-1\n"
         "  - state\n    - host isolating: Yes\n    - artifacts channel: rapid\n"
         "    - artifacts manifest type: stable\n    - artifacts snapshot: 2026-12-01\n"
         "    - artifacts update age: 4\n"
         "  - policy\n    - name: Default\n    - id: policy-7\n    - revision: 3\n"
         "    - Agent policy revision: 12\n    - actions:\n"
         "      - apply_rules: warning\n        - rules late\n"
         "      - configure_kernel: failure\n        - kernel refused\n"
         "      - load_config: success\n        - ok\n";
}

TEST_F(ServiceCommandClients, StatusForms) {
  const std::string noPolicy =
      R"({"agent_connected":false,"endpoint_version":"8.19.25","endpoint_commit":"abc123"})";
  const struct {
    const char* what;
    std::string reply;
    Options::StatusOutput output;
    std::string printed;
  } cases[] = {
      {"human, no policy", noPolicy, Options::Human,
       "- norvane-agent\n  - status: (FAILED) Not connected\n"
       "- norvane-endpoint\n  - status: (HEALTHY) Running (no policy)\n"},
      {"full, no policy", noPolicy, Options::Full,
       "- norvane-agent\n  - status: (FAILED) Not connected\n"
       "- norvane-endpoint\n  - status: (HEALTHY) Running (no policy)\n"
       "  - info\n    - version: 8.19.25\n    - commit: abc123\n"
       "  - state\n    - host isolating: No\n"},
      {"json, no policy", noPolicy, Options::Json,
       R"({"norvane-agent":{"status":"(FAILED) Not connected"},"norvane-endpoint":{"info":)"
       R"({"commit":"abc123","version":"8.19.25"},"policy":{},"state":{"host_isolating":false},)"
       R"j("status":"(HEALTHY) Running (no policy)"}})j"
       "\n"},
      // Applied with success: no policy block, whatever single actions say.
      {"human, success", PolicyReply("success"), Options::Human,
       "- norvane-agent\n  - status: (HEALTHY) Connected\n"
       "- norvane-endpoint\n  - status: (HEALTHY) Running\n"
       "  - host isolating\n"
       "  - artifacts channel: rapid\n"
       "  - artifacts snapshot: 2026-12-01\n  - artifacts update age: 4\n"},
      {"human, degraded", PolicyReply("failure"), Options::Human,
       "- norvane-agent\n  - status: (HEALTHY) Connected\n"
       "- norvane-endpoint\n  - status: (DEGRADED) Running\n"
       "  - host isolating\n"
       "  - artifacts channel: rapid\n"
       "  - artifacts snapshot: 2026-12-01\n  - artifacts update age: 4\n"
       "  - policy\n    - actions:\n"
       "      - apply_rules: warning\n        - rules late\n"
       "      - configure_kernel: failure\n        - kernel refused\n"},
      {"full, success", PolicyReply("success"), Options::Full,
       FullSuccess("8.19.25", "abc123")},
      {"json, success", PolicyReply("success"), Options::Json,
       R"({"norvane-agent":{"info":{"pid":4242},"status":"(HEALTHY) Connected"},)"
       R"("norvane-endpoint":{"info":{"commit":"abc123","id":"agent-1","version":"8.19.25"},)"
       R"("policy":{"actions":[{"message":"rules late","name":"apply_rules","status":"warning"},)"
       R"({"message":"kernel refused","name":"configure_kernel","status":"failure"},)"
       R"({"message":"ok","name":"load_config","status":"success"}],)"
       R"("agent_policy_revision":"12","id":"policy-7","name":"Default","revision":"3"},)"
       R"("state":{"artifacts_channel":"rapid","artifacts_manifest_type":"stable",)"
       R"("artifacts_snapshot":"2026-12-01","artifacts_update_age":4,"host_isolating":true},)"
       R"("status":"(HEALTHY) Running"}})"
       "\n"},
      {"full, connected without pid", R"({"agent_connected":true})", Options::Full,
       "- norvane-agent\n  - status: (HEALTHY) Connected\n  - info\n    - PID: 4294967295\n"
       "- norvane-endpoint\n  - status: (HEALTHY) Running (no policy)\n"
       "  - info\n    - version: \n    - commit: \n  - state\n    - host isolating: No\n"},
      {"qa response", R"({"qa_response":true,"b":1,"a":"x"})", Options::Human,
       "{\"a\":\"x\",\"b\":1,\"qa_response\":true}\n"},
  };
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::Status,
                                          [&](const std::string& request, std::string& out) {
                                            std::lock_guard<std::mutex> lock(mutex_);
                                            requests_.push_back(request);
                                            out = reply_;
                                            return StatusCode(StatusCode::Success);
                                          }),
            0);
  StartService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetReply(c.reply);
    StatusCode status;
    EXPECT_EQ(Printed([&] { return ServiceCommsFunctions::GetStatus(c.output, ""); }, status),
              c.printed);
    EXPECT_EQ(status, 0);
  }

  // The qa block goes to the service as it stands.
  SetReply("{}");
  StatusCode status;
  Printed([&] { return ServiceCommsFunctions::GetStatus(Options::Human, R"({"x":"1"})"); },
          status);
  EXPECT_EQ(Requests().back(), R"({"x":"1"})");

  SetReply("not json");
  EXPECT_EQ(Printed([&] { return ServiceCommsFunctions::GetStatus(Options::Human, ""); }, status),
            "Unknown error in retrieving endpoint status.\n");
  EXPECT_EQ(status, StatusCode::ExternalFailure);
}

// The service's own handler behind the command line: what one stores is what the other prints.
TEST_F(ServiceCommandClients, TheStatusHandlerFeedsTheStatusCommand) {
  Value::Map reply;
  ASSERT_EQ(reply.ParseJson(PolicyReply("success"), false), 0);
  Value::Map stored;
  ASSERT_EQ(reply.GetMap("policy_response", stored), 0);
  const std::string storedJson = stored.ToJson();
  ServiceCommsFunctions::StatusSources sources;
  sources.testModeActive = [] { return false; };
  sources.agentConnected = [] { return true; };
  sources.agentPid = [] { return 4242; };
  sources.storedResponse = [&storedJson] {
    PolicyConfig::StoredPolicyResponse response;
    response.document.ParseJson(storedJson, false);
    return response;
  };
  ASSERT_EQ(ServiceComms::RegisterHandler(ServiceComms::Status,
                                          [&sources](const std::string& request, std::string& out) {
                                            return ServiceCommsFunctions::HandleStatusWith(
                                                sources, request, out);
                                          }),
            0);
  StartService();
  StatusCode status;
  EXPECT_EQ(Printed([&] { return ServiceCommsFunctions::GetStatus(Options::Full, ""); }, status),
            FullSuccess(Environment::GetVersion(), Environment::GetBuildCommit()));
  EXPECT_EQ(status, 0);
}

}  // namespace
