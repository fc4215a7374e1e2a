#include <gtest/gtest.h>

#include <functional>

#include "AgentComms.h"
#include "AgentGlobals.h"
#include "AgentStreams.h"
#include "Value.h"
#include "support/AgentTestSupport.h"
#include "support/LogCapture.h"
#include "norvane-agent-client.pb.h"

namespace {

using agenttest::RecordingHost;
using agenttest::Signer;

class RecordingActions : public AgentComms::ActionsStream {
 public:
  bool Write(const proto::ActionResponse& response) override {
    written.push_back(response);
    return true;
  }
  std::vector<proto::ActionResponse> written;
};

constexpr const char* kAck = R"({"ack": true})";
constexpr const char* kSave = R"({"ack": true, "error": "Failed to save action; check Zivededi logs for details"})";
constexpr const char* kSignature =
    R"({"ack": true, "error": "Failed to validate action signature; check Zivededi logs for details"})";
constexpr const char* kInvalid = R"({"ack": true, "error": "Failed to validate action; check Zivededi logs for details"})";

struct Case {
  const char* name;
  const char* action;     // the signed action document; null: no signed block
  const char* outer;      // further members of the parameter block
  int32_t status;
  const char* result;
  const char* log;        // a line the dispatch must log, or null
  std::function<void(RecordingHost&)> check;
};

class ActionDispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    AgentComms::ResetForTest();
    host = std::make_shared<RecordingHost>();
    AgentComms::Comms().timings = agenttest::ShortTimings();
    AgentComms::SetVerificationKey(signer.PublicKeyDer());
    AgentComms::SetHost(host);
  }
  void TearDown() override { AgentComms::SetHost(nullptr); }

  proto::ActionResponse Dispatch(const std::string& params) {
    proto::ActionRequest request;
    request.set_id("a-1");
    request.set_params(params);
    RecordingActions stream;
    AgentComms::DispatchAction("tok", request, &stream);
    EXPECT_EQ(stream.written.size(), 1u) << params;
    return stream.written.empty() ? proto::ActionResponse() : stream.written[0];
  }

  std::string Params(const Case& c) {
    std::string params = "{";
    if (c.action != nullptr) params += R"("signed":)" + signer.SignedBlock(c.action);
    if (c.outer[0] != '\0') params += std::string(c.action != nullptr ? "," : "") + c.outer;
    return params + "}";
  }

  Signer signer;
  std::shared_ptr<RecordingHost> host;
};

const auto kNothingRun = [](RecordingHost& h) {
  EXPECT_TRUE(h.actions.empty());
  EXPECT_TRUE(h.isolations.empty());
  EXPECT_TRUE(h.seals.empty());
  EXPECT_EQ(h.metadata, 0);
};

TEST_F(ActionDispatchTest, Table) {
  const Case cases[] = {
      {"Unsigned", nullptr, R"("id":"x")", 1, kSave, "Rejecting unsigned action", kNothingRun},
      {"NotJson", nullptr, "", 1, kSave, nullptr, kNothingRun},
      {"AgentsMissing", R"({"data":{"command":"metadata"}})", R"("id":"x")", 1, kSave, nullptr, kNothingRun},
      {"AgentsEmpty", R"({"agents":[],"data":{"command":"get-file"}})", R"("id":"x")", 1, kSave,
       "Ignoring action", kNothingRun},
      {"OtherAgent", R"({"agents":["agent-2"],"data":{"command":"get-file"}})", R"("id":"x")", 1, kSave,
       "Ignoring action", kNothingRun},
      {"AgentNotText", R"({"agents":[7],"data":{"command":"get-file"}})", R"("id":"x")", 1, kSave, nullptr,
       kNothingRun},
      {"CaseMatters", R"({"agents":["agent-1"],"data":{"command":"Isolate"}})", R"("id":"x")", 1,
       R"({"ack": true, "error": "Action is unsupported"})",
       "Received unexpected or malformed action [Isolate], ignoring it", kNothingRun},
      {"NoId", R"({"agents":["agent-1"],"data":{"command":"get-file","parameters":{"path":"/p"}}})", "", 1,
       kSave, nullptr, kNothingRun},
      {"KillByEntity", R"({"agents":["agent-1"],"data":{"command":"kill-process","comment":"c","parameters":{"entity_id":"e1"}}})",
       R"("id":"x")", 0, kAck, "Optional parameter [tree] for command [kill-process] not found, using false",
       [](RecordingHost& h) {
         ASSERT_EQ(h.actions.size(), 1u);
         EXPECT_TRUE(h.actions[0].valid);
         EXPECT_EQ(h.actions[0].entityId, "e1");
         EXPECT_EQ(h.actions[0].comment, "c");
         EXPECT_EQ(h.actions[0].actionId, "x");
       }},
      {"KillWithoutTarget", R"({"agents":["agent-1"],"data":{"command":"kill-process","parameters":{"tree":true}}})",
       R"("id":"x")", 1, kInvalid, "pid or entity_id parameter is required for command [kill-process], ignoring it",
       [](RecordingHost& h) {
         ASSERT_EQ(h.actions.size(), 1u);
         EXPECT_FALSE(h.actions[0].valid);
         EXPECT_TRUE(h.actions[0].tree);
       }},
      {"ExecuteTimeoutText", R"({"agents":["agent-1"],"data":{"command":"execute","parameters":{"command":"ls","timeout":"5"}}})",
       R"("id":"x")", 1, kInvalid, "Mandatory parameter [timeout] for command [execute] not found",
       [](RecordingHost& h) { ASSERT_EQ(h.actions.size(), 1u); EXPECT_FALSE(h.actions[0].valid); }},
      {"ExecuteWithoutCommand", R"({"agents":["agent-1"],"data":{"command":"execute","parameters":{"timeout":5}}})",
       R"("id":"x")", 1, kInvalid, "Mandatory parameter [command] for command [execute] not found", nullptr},
      {"ParametersMissing", R"({"agents":["agent-1"],"data":{"command":"scan"}})", R"("id":"x")", 1, kInvalid,
       "Parameters are required for command [scan], ignoring it", nullptr},
      {"RunningProcesses", R"({"agents":["agent-1"],"data":{"command":"running-processes"}})", R"("id":"x")", 0,
       kAck, nullptr,
       [](RecordingHost& h) {
         ASSERT_EQ(h.actions.size(), 1u);
         EXPECT_TRUE(h.actions[0].valid);
         EXPECT_EQ(h.actions[0].pid, 0u);
       }},
      {"MetadataWithoutId", R"({"agents":["agent-1"],"data":{"command":"metadata"}})", "", 0, kAck, nullptr,
       [](RecordingHost& h) { EXPECT_EQ(h.metadata, 1); }},
      {"UpgradeByType", R"({"agents":["agent-1"],"type":"UPGRADE"})", "", 0, kAck, "Received upgrade action",
       [](RecordingHost& h) {
         ASSERT_EQ(h.seals.size(), 1u);
         EXPECT_EQ(h.seals[0].first, R"({"state":"upgrading"})");
         EXPECT_TRUE(h.seals[0].second);
       }},
      {"OtherTypeIgnored", R"({"agents":["agent-1"],"type":"other","data":{"command":"unenroll"}})", R"("id":"x")",
       0, kAck, "Received unenroll action",
       [](RecordingHost& h) {
         ASSERT_EQ(h.seals.size(), 1u);
         EXPECT_FALSE(h.seals[0].second);
       }},
      {"Upload", R"({"agents":["agent-1"],"data":{"command":"upload","parameters":{"file_name":"f"}}})",
       R"("id":"x")", 0, kAck, nullptr,
       [](RecordingHost& h) {
         ASSERT_EQ(h.actions.size(), 1u);
         EXPECT_TRUE(h.actions[0].valid);
         EXPECT_EQ(h.actions[0].path, "f");
       }},
      {"UploadInvalid", R"({"agents":["agent-1"],"data":{"command":"upload"}})", R"("id":"x")", 1, kInvalid, nullptr,
       [](RecordingHost& h) { ASSERT_EQ(h.actions.size(), 1u); EXPECT_FALSE(h.actions[0].valid); }},
      {"Isolate", R"({"agents":["agent-1"],"data":{"command":"isolate"}})", R"("id":"x")", 0, kAck, nullptr,
       [](RecordingHost& h) { EXPECT_EQ(h.isolations, std::vector<std::string>{"isolate"}); }},
  };
  for (const Case& c : cases) {
    SetUp();
    LogCapture log;
    const proto::ActionResponse response = Dispatch(c.action == nullptr && c.outer[0] == '\0' ? "not json" : Params(c));
    EXPECT_EQ(response.token(), "tok") << c.name;
    EXPECT_EQ(response.id(), "a-1") << c.name;
    EXPECT_EQ(response.status(), c.status) << c.name;
    EXPECT_EQ(response.result(), c.result) << c.name;
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1u) << c.name << ": " << c.log;
    }
    if (c.check) c.check(*host);
  }
}

TEST_F(ActionDispatchTest, SignatureFailuresSaySo) {
  Signer stranger;
  const std::string params = R"({"id":"x","signed":)" +
                             stranger.SignedBlock(R"({"agents":["agent-1"],"data":{"command":"metadata"}})") + "}";
  LogCapture log;
  EXPECT_EQ(Dispatch(params).result(), kSignature);
  EXPECT_EQ(log.Count("Response action signature verification failed"), 1u);
  EXPECT_EQ(host->metadata, 0);
}

TEST_F(ActionDispatchTest, NoKeyYetRefusesWithTheSaveMessage) {
  AgentComms::SetVerificationKey("");
  LogCapture log;
  const std::string params = R"({"id":"x","signed":)" + signer.SignedBlock(R"({"agents":["agent-1"]})") + "}";
  EXPECT_EQ(Dispatch(params).result(), kSave);
  EXPECT_EQ(log.Count("Rejecting action because of data failure: Provided public key was invalid"), 1u);
}

TEST_F(ActionDispatchTest, UnknownAgentIdGivesUp) {
  host->agentId = "";
  LogCapture log;
  const std::string params = R"({"id":"x","signed":)" +
                             signer.SignedBlock(R"({"agents":["agent-1"],"data":{"command":"metadata"}})") + "}";
  EXPECT_EQ(Dispatch(params).result(), kSave);
  EXPECT_EQ(log.Count("Agent ID unknown"), 1u);
}

TEST_F(ActionDispatchTest, SealFlows) {
  const std::string upgrade = R"({"signed":)" + signer.SignedBlock(R"({"agents":["agent-1"],"type":"upgrade"})") + "}";
  EXPECT_EQ(Dispatch(upgrade).result(), kAck);
  LogCapture log;
  EXPECT_EQ(Dispatch(upgrade).result(), kAck) << "already sealed";
  EXPECT_EQ(log.Count(R"(Received upgrage action but config is already sealed: {"state":"upgrading"})"), 1u);

  SetUp();
  host->sealStatus = StatusCode::ExternalFailure;
  const std::string unenroll = R"({"signed":)" + signer.SignedBlock(R"({"agents":["agent-1"],"type":"unenroll"})") + "}";
  const proto::ActionResponse response = Dispatch(unenroll);
  EXPECT_EQ(response.status(), 1);
  EXPECT_EQ(response.result(), R"({"ack": true, "error": "Action failed. Zivededi remains protected."})");
}

TEST_F(ActionDispatchTest, IsolationThatCannotBeRecorded) {
  host->isolationStatus = StatusCode::ExternalFailure;
  const std::string params = R"({"id":"x","signed":)" +
                             signer.SignedBlock(R"({"agents":["agent-1"],"data":{"command":"release"}})") + "}";
  EXPECT_EQ(Dispatch(params).result(), kSave);
  EXPECT_EQ(host->isolations, std::vector<std::string>{"release"});
}

TEST_F(ActionDispatchTest, IsolationEndsInOneActionResponseDocument) {
  constexpr const char* kApplyLogs = "Failed to apply action; check Zivededi logs for details";
  struct Row {
    const char* name;
    StatusCode record;
    StatusCode reapply;
    const char* outcome;
    const char* code;
    const char* error;  // null: no error.message
  };
  const Row rows[] = {
      {"applied", StatusCode::Success, StatusCode::Success, "success", "ra_isolate_success_done", nullptr},
      {"isolation failed to apply", StatusCode::Success, StatusCode::Success, "failure", "ra_isolate_error_failure",
       "Failed to apply action; check Zivededi status for details"},
      {"no outcome", StatusCode::Success, StatusCode::Success, "", "ra_isolate_error_failure", kApplyLogs},
      {"odd outcome", StatusCode::Success, StatusCode::Success, "pending", "ra_isolate_error_failure", kApplyLogs},
      {"re-apply failed", StatusCode::Success, StatusCode::ExternalFailure, "success", "ra_isolate_error_failure",
       kApplyLogs},
      {"not recorded, applied", StatusCode::ExternalFailure, StatusCode::Success, "success",
       "ra_isolate_error_failure", "Failed to save action; check Zivededi logs for details"},
      {"not recorded, re-apply failed", StatusCode::ExternalFailure, StatusCode::ExternalFailure, "success",
       "ra_isolate_error_failure", "Failed to save action; check Zivededi logs for details"},
  };
  DataStreams::Publish(DataStreams::MakeDefaultTable("space"));
  AgentGlobals::Instance().AgentId.Set("agent-1");
  for (const Row& row : rows) {
    SetUp();
    host->isolationStatus = row.record;
    host->reapplyStatus = row.reapply;
    host->reapplyIsolation = row.outcome;
    const std::string params = R"({"id":"act-9","signed":)" +
                               signer.SignedBlock(R"({"agents":["agent-1"],"data":{"command":"isolate","comment":"why"}})") +
                               "}";
    const proto::ActionResponse response = Dispatch(params);
    EXPECT_EQ(response.result(), row.record == StatusCode::Success ? kAck : kSave) << row.name;
    ASSERT_EQ(host->sent.size(), 1u) << row.name;
    Value::Map document;
    ASSERT_EQ(document.ParseJson(host->sent[0], false), 0) << row.name;
    const auto text = [&](const char* path) {
      std::string value;
      return document.GetAtPath(path, value) == StatusCode::Success ? value : std::string("(none)");
    };
    EXPECT_EQ(text("EndpointActions.data.output.content.code"), row.code) << row.name;
    EXPECT_EQ(text("error.message"), row.error == nullptr ? "(none)" : row.error) << row.name;
    const std::pair<const char*, const char*> fixed[] = {
        {"EndpointActions.data.command", "isolate"},
        {"EndpointActions.data.comment", "why"},
        {"EndpointActions.action_id", "act-9"},
        {"EndpointActions.input_type", "endpoint"},
        {"EndpointActions.data.output.type", "json"},
        {"data_stream.dataset", "endpoint.action.responses"},
        {"data_stream.namespace", "space"},
        {"agent.id", "agent-1"},
    };
    for (const auto& [path, expected] : fixed) EXPECT_EQ(text(path), expected) << row.name << " " << path;
    EXPECT_EQ(text("@timestamp"), text("EndpointActions.completed_at"));
    EXPECT_NE(text("EndpointActions.started_at"), "(none)");
  }
  AgentGlobals::Instance().AgentId.Set("");
}

}  // namespace
