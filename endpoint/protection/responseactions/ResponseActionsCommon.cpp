#include "ResponseActionsCommon.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "Agent.h"
#include "CompressLib.h"
#include "DocumentOutput.h"
#include "AgentGlobals.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActionsCommon {

namespace {

const char* ResponseSuffixOf(const std::string& command, int32_t status, bool noAction) {
  switch (status) {
    case StatusCode::Success: return noAction ? "_success_no-action" : "_success_done";
    case StatusCode::InvalidInput: return "_error_invalid-input";
    case StatusCode::NotFound: return "_error_not-found";
    case StatusCode::TooBig: return "_error_too-big";
    case StatusCode::NotPermitted: return "_error_not-permitted";
    case StatusCode::Timeout: return "_error_queue-timeout";
    case StatusCode::AlreadyExists: return "_error_already-exists";
    case StatusCode::Unreachable: return "_error_upload-api-unreachable";
    case StatusCode::DownloadFailed: return "_error_download-failed";
    case StatusCode::NotSupported: return "_error_not-supported";
    case StatusCode::QueueFull: return command == "scan" ? "_error_queue-quota" : "_error_disk-quota";
    case StatusCode::TooManyRequests: return "_error_to-many-requests";
    case StatusCode::PathIsDirectory: return "_error_is-directory";
    case StatusCode::ProcessingFailed: return "_error_processing";
    case StatusCode::TransactionExpired: return "_error_upload-timeout";
    case StatusCode::ProcessingTimedOut: return "_error_processing-timeout";
    case StatusCode::ProcessingWasInterrupted: return "_error_processing-interrupted";
    default: return "_error_failure";
  }
}

}  // namespace

std::string StatusText(const std::string& actionId, const std::string& command, int32_t status,
                       bool noAction) {
  std::string text = "ra_" + command + ResponseSuffixOf(command, status, noAction);
  NV_LOG(LogDebug, "Response action [%s] id %s returned status %s", command.c_str(),
         actionId.c_str(), StatusCode::GetName(status));
  return text;
}

bool MakeResponseDocument(const std::string& command, const std::string& comment,
                          const std::string& actionId, int64_t startedAt, int64_t now,
                          Value::Map& content, const std::string& errorMessage,
                          Value::Map& document) {
  const std::string completed = KDSUtilities::FormatTimestamp(now, 0);
  StatusCode status = document.SetString("@timestamp", completed);
  const auto text = [&status](Value::Map& map, const char* key, const std::string& value) {
    if (status == StatusCode::Success) status = map.SetString(key, value);
  };
  Value::Map actions, output, data;
  text(actions, "action_id", actionId);
  text(actions, "started_at", KDSUtilities::FormatTimestamp(startedAt, 0));
  text(actions, "completed_at", completed);
  text(actions, "input_type", "endpoint");
  text(output, "type", "json");
  if (status == StatusCode::Success) status = output.MoveMapIn("content", content);
  if (status == StatusCode::Success) status = data.MoveMapIn("output", output);
  text(data, "command", command);
  text(data, "comment", comment);
  if (status == StatusCode::Success) status = actions.MoveMapIn("data", data);
  if (status == StatusCode::Success) status = document.MoveMapIn("EndpointActions", actions);
  if (!errorMessage.empty() && status == StatusCode::Success) {
    Value::Map error;
    text(error, "message", errorMessage);
    if (status == StatusCode::Success) status = document.MoveMapIn("error", error);
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  Agent::AddAgentFields(document);
  std::string type, dataset, ns;
  DataStreams::Get(kActionResponseKind, type, dataset, ns);
  if (type.empty() || dataset.empty() || ns.empty()) {
    NV_LOG(LogError, "Invalid response action data stream: %s-%s-%s", type.c_str(),
           dataset.c_str(), ns.c_str());
    NV_LOG(LogError, "Failed to create action response for %s, this will cause the action to remain pending",
           actionId.c_str());
    return false;
  }
  Value::Map stream;
  text(stream, "type", type);
  text(stream, "dataset", dataset);
  text(stream, "namespace", ns);
  if (status == StatusCode::Success) status = document.MoveMapIn("data_stream", stream);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return true;
}

void BuildResponse(const std::string& command, const std::string& comment,
                   const std::string& actionId, int64_t startedAt, Value::Map& content,
                   const std::string& errorMessage) {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  ResponseActions::Shared& shared = ResponseActions::State();
  // Read once, then after each wait; a stopping component skips the waits.
  for (uint32_t wait = 0; AgentGlobals::Instance().AgentId.Get().empty() &&
                          wait < shared.timings.agentIdWaits;
       ++wait) {
    shared.wakeEvent.Wait(shared.timings.agentIdWaitMs);
  }
  if (AgentGlobals::Instance().AgentId.Get().empty()) NV_LOG(LogError, "Agent ID unknown");
  Value::Map document;
  if (!MakeResponseDocument(command, comment, actionId, startedAt, now, content, errorMessage,
                            document))
    return;
  const StatusCode sent = Comms::EnqueueDocument(document, false);
  if (sent != StatusCode::Success) NV_TRACE_CLEANUP(sent);
}

void RespondWithStatus(const std::string& command, const std::string& comment,
                       const std::string& actionId, int64_t startedAt, int32_t status) {
  Value::Map content;
  if (const StatusCode set = content.SetString("code", StatusText(actionId, command, status));
      set != StatusCode::Success)
    NV_TRACE_CLEANUP(set);
  BuildResponse(command, comment, actionId, startedAt, content,
                status == StatusCode::Success ? std::string() : std::string(kFailedMessage));
}

StatusCode ZipFiles(const std::string& archive, const std::vector<std::string>& sources,
                    const std::vector<std::string>& entries) {
  if (sources.size() != entries.size()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (unlink(archive.c_str()) != 0 && errno != ENOENT) NV_RETURN_SYSTEM(StatusCode::IoError, errno);
  std::string password;
  {
    ResponseActions::Shared& shared = ResponseActions::State();
    std::lock_guard locked(shared.settingsMutex);
    password = shared.settings.archivePassword;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::filesystem::path entry(entries[i]);
    const std::string name =
        !entries[i].empty() && entries[i].back() != '/' ? entry.filename().string() : std::string();
    const StatusCode added =
        CompressLib::ZipAddFile(sources[i], archive, name, 6, i != 0, password.c_str());
    if (added != StatusCode::Success) return added;
  }
  if (access(archive.c_str(), F_OK) != 0) NV_RETURN_TRACED(StatusCode::CompressFailed);
  return StatusCode::Success;
}

}  // namespace ResponseActionsCommon
