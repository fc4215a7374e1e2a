#include <gtest/gtest.h>

#include <chrono>

#include "AgentGlobals.h"
#include "KDSUtilities.h"
#include "support/LogCapture.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "Value.h"
#include "support/ResponseActionsFixture.h"

namespace {

TEST(StatusTextTest, EveryStatusHasItsSuffix) {
  struct Case {
    const char* command;
    int32_t status;
    bool noAction;
    const char* expected;
  };
  const Case cases[] = {
      {"kill-process", StatusCode::Success, false, "ra_kill-process_success_done"},
      {"suspend-process", StatusCode::Success, true, "ra_suspend-process_success_no-action"},
      {"get-file", StatusCode::InvalidInput, false, "ra_get-file_error_invalid-input"},
      {"get-file", StatusCode::NotFound, false, "ra_get-file_error_not-found"},
      {"get-file", StatusCode::TooBig, false, "ra_get-file_error_too-big"},
      {"kill-process", StatusCode::NotPermitted, false, "ra_kill-process_error_not-permitted"},
      {"get-file", StatusCode::Timeout, false, "ra_get-file_error_queue-timeout"},
      {"upload", StatusCode::AlreadyExists, false, "ra_upload_error_already-exists"},
      {"get-file", StatusCode::Unreachable, false, "ra_get-file_error_upload-api-unreachable"},
      {"upload", StatusCode::DownloadFailed, false, "ra_upload_error_download-failed"},
      {"kill-process", StatusCode::NotSupported, false, "ra_kill-process_error_not-supported"},
      {"scan", StatusCode::QueueFull, false, "ra_scan_error_queue-quota"},
      {"get-file", StatusCode::QueueFull, false, "ra_get-file_error_disk-quota"},
      {"scans", StatusCode::QueueFull, false, "ra_scans_error_disk-quota"},
      {"execute", StatusCode::TooManyRequests, false, "ra_execute_error_to-many-requests"},
      {"get-file", StatusCode::PathIsDirectory, false, "ra_get-file_error_is-directory"},
      {"scan", StatusCode::ProcessingFailed, false, "ra_scan_error_processing"},
      {"get-file", StatusCode::TransactionExpired, false, "ra_get-file_error_upload-timeout"},
      {"execute", StatusCode::ProcessingTimedOut, false, "ra_execute_error_processing-timeout"},
      {"scan", StatusCode::ProcessingWasInterrupted, false, "ra_scan_error_processing-interrupted"},
      {"kill-process", StatusCode::CannotTerminateProcess, false, "ra_kill-process_error_failure"},
      {"kill-process", StatusCode::TimestampMismatch, false, "ra_kill-process_error_failure"},
      {"kill-process", StatusCode::NotImplemented, true, "ra_kill-process_error_failure"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResponseActionsCommon::StatusText("id-1", c.command, c.status, c.noAction), c.expected)
        << c.command << " " << c.status;
  }
}

class BuildResponseTest : public ResponseActionsFixture {
 protected:
  void Send(const std::string& comment, const std::string& error) {
    Value::Map content;
    ASSERT_EQ(content.SetString("code", "ra_kill-process_success_done"), StatusCode::Success);
    ASSERT_EQ(content.SetU64("pid", 42), StatusCode::Success);
    ResponseActionsCommon::BuildResponse("kill-process", comment, "action-1", 1700000000, content, error);
  }
};

TEST_F(BuildResponseTest, DocumentCarriesTheActionAndItsResult) {
  struct Case {
    std::string comment;
    std::string error;
  };
  const Case cases[] = {{"stop it", ""}, {"", ""}, {"stop it", "Action failed. Check Zivededi logs for details"}};
  for (const Case& c : cases) {
    Send(c.comment, c.error);
  }
  const std::vector<Value::Map> documents = Responses();
  ASSERT_EQ(documents.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Value::Map& document = documents[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(Field(document, "EndpointActions.action_id"), "action-1");
    EXPECT_EQ(Field(document, "EndpointActions.started_at"), KDSUtilities::FormatTimestamp(1700000000, 0));
    EXPECT_EQ(Field(document, "EndpointActions.completed_at"), Field(document, "@timestamp"));
    EXPECT_FALSE(Field(document, "@timestamp").empty());
    EXPECT_EQ(Field(document, "EndpointActions.input_type"), "endpoint");
    EXPECT_EQ(Field(document, "EndpointActions.data.output.type"), "json");
    EXPECT_EQ(CodeOf(document), "ra_kill-process_success_done");
    uint64_t pid = 0;
    EXPECT_EQ(document.GetAtPath("EndpointActions.data.output.content.pid", pid), StatusCode::Success);
    EXPECT_EQ(pid, 42u);
    EXPECT_EQ(Field(document, "EndpointActions.data.command"), "kill-process");
    std::string comment = "unset";
    EXPECT_EQ(document.GetAtPath("EndpointActions.data.comment", comment), StatusCode::Success);
    EXPECT_EQ(comment, cases[i].comment);
    EXPECT_EQ(Field(document, "agent.id"), "agent-7");
    EXPECT_EQ(Field(document, "data_stream.type"), ".logs");
    EXPECT_EQ(Field(document, "data_stream.dataset"), "endpoint.action.responses");
    EXPECT_EQ(Field(document, "data_stream.namespace"), "default");
    Value::Map error;
    if (cases[i].error.empty()) {
      EXPECT_FALSE(document.Contains("error"));
    } else {
      ASSERT_EQ(document.GetMap("error", error), StatusCode::Success);
      EXPECT_EQ(error.Size(), 1u);
      EXPECT_EQ(Field(document, "error.message"), cases[i].error);
    }
  }
}

TEST_F(BuildResponseTest, NoActionResponseStreamSendsNothingAndNamesTheAction) {
  auto table = DataStreams::MakeDefaultTable("default");
  table->dataset.erase(14);
  DataStreams::Publish(table);
  LogCapture log;
  Send("", "");
  EXPECT_TRUE(installed.output->Documents().empty());
  EXPECT_EQ(log.Count("Failed to create action response for action-1, this will cause the action to remain pending"), 1u);
}

TEST_F(BuildResponseTest, UnknownAgentIdIsWaitedForUnlessStopping) {
  AgentGlobals::Instance().AgentId.Set(std::string());
  ResponseActions::State().timings.agentIdWaitMs = 10;
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  Send("", "");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  ASSERT_EQ(Responses().size(), 1u);
  EXPECT_EQ(log.Count("Agent ID unknown"), 1u);

  ResponseActions::State().timings.agentIdWaitMs = 60000;
  ResponseActions::State().wakeEvent.SignalStop();
  const auto stopping = std::chrono::steady_clock::now();
  Send("", "");
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_EQ(Responses().size(), 2u);
  EXPECT_EQ(Field(Responses()[1], "agent.id"), "");
}

}  // namespace
