#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "AgentComms.h"
#include "ExecuteResponseAction.h"
#include "PolicyResponse.h"
#include "PolicyResponseActions.h"
#include "PolicyTestSupport.h"
#include "PutFileResponseAction.h"
#include "ResponseActions.h"
#include "ResponseActionsState.h"
#include "ScanResponseAction.h"
#include "Value.h"
#include "support/ResponseActionsFixture.h"

namespace {

class ResponseActionsComponentTest : public ResponseActionsFixture {
 protected:
  void TearDown() override {
    ResponseActions::Stop();
    ScanResponseAction::ResetForTest();
    PutFileResponseAction::ResetForTest();
    ExecuteResponseAction::ResetForTest();
    ResponseActionsFixture::TearDown();
  }
  static std::pair<std::string, std::string> Configured(const std::shared_ptr<const PolicySection>& section) {
    Value::Map response;
    EXPECT_EQ(ResponseActions::Configure(section, ArtifactMap{}, response), StatusCode::Success);
    return {PolicyResponse::GetActionStatus(response, PolicyAction::ConfigureResponseActions),
            PolicyTestSupport::ActionMessage(response, "configure_response_actions")};
  }
  static AgentComms::ResponseActionCall Call(const std::string& command, bool valid) {
    AgentComms::ResponseActionCall call;
    call.command = command;
    call.actionId = "act-" + command;
    call.receivedTime = 1700000000;
    call.valid = valid;
    return call;
  }
};

TEST_F(ResponseActionsComponentTest, PolicyStartsTheWorkersOnceAndNoSectionFails) {
  EXPECT_EQ(Configured(nullptr),
            std::make_pair(std::string("failure"), std::string("Failed to configure hubrik API for response actions")));
  EXPECT_EQ(ResponseActions::State().workers[ResponseActions::ScanWorker].GetState(), Thread::Created);

  auto section = std::make_shared<PolicyResponseActions>();
  section->maxFileDownloadBytes = 1234;
  section->server.accessApiKey = "key-1";
  const auto success =
      std::make_pair(std::string("success"), std::string("Successfully configured hubrik API for response actions"));
  EXPECT_EQ(Configured(section), success);
  Thread& scan = ResponseActions::State().workers[ResponseActions::ScanWorker];
  EXPECT_TRUE(scan.IsRunning());
  // The worker records its id once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scan.GetThreadId() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int32_t threadId = scan.GetThreadId();
  ASSERT_NE(threadId, 0);
  section->maxFileDownloadBytes = 99;
  EXPECT_EQ(Configured(section), success);
  EXPECT_EQ(scan.GetThreadId(), threadId);
  {
    std::lock_guard locked(ResponseActions::State().settingsMutex);
    EXPECT_EQ(ResponseActions::State().settings.maxDownloadBytes, 99u);
    EXPECT_EQ(ResponseActions::State().settings.apiKey, "key-1");
  }
  ResponseActions::Stop();
  EXPECT_EQ(scan.GetState(), Thread::Joined);
}

TEST_F(ResponseActionsComponentTest, StartMakesTheWorkDirectoryAndTracksTheAgentPid) {
  ASSERT_EQ(ResponseActions::Start(), StatusCode::Success);
  EXPECT_TRUE(std::filesystem::is_directory(root / "state/response_actions"));
  EXPECT_EQ(ResponseActions::AgentPid(), -1);
  AgentComms::Comms().agentPid = 4321;
  AgentComms::NotifyConnectionChange();
  EXPECT_EQ(ResponseActions::AgentPid(), 4321);
  AgentComms::Comms().agentPid = -1;
  AgentComms::NotifyConnectionChange();
  EXPECT_EQ(ResponseActions::AgentPid(), -1);
  ResponseActions::Stop();
  AgentComms::Comms().agentPid = 99;
  AgentComms::NotifyConnectionChange();
  AgentComms::Comms().agentPid = -1;
  EXPECT_EQ(ResponseActions::AgentPid(), -1);
  std::filesystem::remove_all(root / "state/response_actions");
  EXPECT_EQ(ResponseActions::EnsureWorkDirectory(), StatusCode::Success);
  EXPECT_TRUE(std::filesystem::is_directory(root / "state/response_actions"));
}

TEST_F(ResponseActionsComponentTest, EveryActionGetsOneResponse) {
  struct Case {
    const char* command;
    bool valid;
    const char* code;
  };
  const Case cases[] = {
      // Reaches the get-file handler, which refuses the call's empty path.
      {"get-file", true, "ra_get-file_error_invalid-input"},
      // Reaches the execute handler, which refuses the call's empty command line.
      {"execute", true, "ra_execute_error_invalid-input"},
      // Reaches the put-file handler, which refuses the call's empty file name.
      {"upload", true, "ra_upload_error_invalid-input"},
      {"upload", false, "ra_upload_error_invalid-input"},
      {"get-file", false, "ra_get-file_error_invalid-input"},
      {"kill-process", false, "ra_kill-process_error_invalid-input"},
      {"suspend-process", false, "ra_suspend-process_error_invalid-input"},
      {"running-processes", false, "ra_running-processes_error_invalid-input"},
      {"scan", false, "ra_scan_error_invalid-input"},
  };
  for (const Case& c : cases) ResponseActions::RunAction(Call(c.command, c.valid));
  const std::vector<Value::Map> documents = Responses();
  ASSERT_EQ(documents.size(), std::size(cases));
  for (size_t i = 0; i < documents.size(); ++i) {
    EXPECT_EQ(CodeOf(documents[i]), cases[i].code);
    EXPECT_EQ(Field(documents[i], "EndpointActions.action_id"), std::string("act-") + cases[i].command);
    EXPECT_EQ(Field(documents[i], "error.message"), "Action failed. Check Zivededi logs for details");
  }
}

TEST_F(ResponseActionsComponentTest, UploadParametersFillTheCall) {
  AgentComms::ResponseActionCall call = Call("upload", false);
  Value::Map data;
  EXPECT_EQ(ResponseActions::CheckUpload(data, call), StatusCode::ExternalFailure);
  Value::Map parameters;
  ASSERT_EQ(parameters.SetString("file_id", "f"), StatusCode::Success);
  ASSERT_EQ(data.SetMap("parameters", parameters), StatusCode::Success);
  EXPECT_EQ(ResponseActions::CheckUpload(data, call), StatusCode::ExternalFailure);
  Value::Map complete;
  ASSERT_EQ(complete.ParseJson(R"({"parameters":{"file_id":"f","file_sha256":"abc","file_size":12,)"
                               R"("file_name":"tool.sh","overwrite":true}})",
                               false),
            StatusCode::Success);
  ASSERT_EQ(ResponseActions::CheckUpload(complete, call), StatusCode::Success);
  EXPECT_EQ(call.path, "tool.sh");
  EXPECT_EQ(call.fileId, "f");
  EXPECT_EQ(call.fileSha256, "abc");
  EXPECT_EQ(call.fileSize, 12u);
  EXPECT_TRUE(call.overwrite);
}

}  // namespace
