#include "ResponseActions.h"

#include "AgentComms.h"
#include "ExecuteResponseAction.h"
#include "GetFileResponseAction.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "PolicyResponseActions.h"
#include "ProcessCache.h"
#include "ProcessOperationResponseAction.h"
#include "PutFileResponseAction.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "ScanResponseAction.h"
#include "TraceStatus.h"
#include "Value.h"

namespace ResponseActions {

namespace {

constexpr const char* kComponentName = "responseActions";

// Workers without a body are not part of this build and are never started.
struct WorkerStart {
  ThreadBody body;
  const char* failure;
};

const WorkerStart kWorkerStarts[kWorkerCount] = {
    {&GetFileResponseAction::UploadThreadBody, "'get-file' Response Actions upload thread"},
    {&GetFileResponseAction::ProcessThreadBody, "'get-file' Response Actions thread"},
    {&ExecuteResponseAction::UploadThreadBody, "'execute' Response Actions upload thread"},
    {&ExecuteResponseAction::ProcessThreadBody, "'execute' Response Actions thread"},
    {&PutFileResponseAction::ThreadBody, "'upload' Response Actions thread"},
    {&ScanResponseAction::ThreadBody, "'scan' Response Actions thread"},
};

void AnswerUnsupported(const AgentComms::ResponseActionCall& call) {
  const int32_t status = call.valid ? int32_t{StatusCode::NotSupported} : int32_t{StatusCode::InvalidInput};
  NV_LOG(LogInfo, "Response action %s (%s) is not carried out by this build", call.command.c_str(),
         call.actionId.c_str());
  ResponseActionsCommon::RespondWithStatus(call.command, call.comment, call.actionId,
                                           call.receivedTime, status);
}

}  // namespace

const char* Name() { return kComponentName; }

StatusCode Start() {
  if (const StatusCode made = CreateWorkDirectory(); made != StatusCode::Success) NV_TRACE_CLEANUP(made);
  AgentComms::RegisterConnectionCallback(kComponentName, &OnAgentConnection);
  const StatusCode registered = PolicyConfig::RegisterConfigurationCallback(kComponentName, &Configure);
  if (registered != StatusCode::Success) {
    Stop();
    return registered;
  }
  return StatusCode::Success;
}

void Stop() {
  Shared& shared = State();
  shared.stopFlag.exchange(true);
  shared.wakeEvent.SignalStop();
  for (Thread& worker : shared.workers) {
    if (worker.IsRunning()) worker.Join();
  }
  AgentComms::UnregisterConnectionCallback(kComponentName);
}

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&,
                     Value::Map& response) {
  Shared& shared = State();
  std::lock_guard locked(shared.settingsMutex);
  std::string message = "Failed to configure hubrik API for response actions";
  StatusCode status = StatusCode::InvalidParameter;
  const auto* settings = dynamic_cast<const PolicyResponseActions*>(section.get());
  if (settings != nullptr) {
    shared.settings.tls = settings->server.tls;
    shared.settings.baseUrls = settings->server.hosts;
    shared.settings.apiKey = settings->server.accessApiKey;
    shared.settings.maxDownloadBytes = settings->maxFileDownloadBytes;
    StatusCode failed = StatusCode::Success;
    for (size_t i = 0; i < kWorkerCount; ++i) {
      if (kWorkerStarts[i].body == nullptr || shared.workers[i].GetState() != Thread::Created) continue;
      const StatusCode started = shared.workers[i].Start(kWorkerStarts[i].body, nullptr);
      if (started != StatusCode::Success) {
        NV_LOG(LogError, "Failed to start %s (%s)", kWorkerStarts[i].failure, StatusCode::GetName(started));
        failed = started;
      }
    }
    status = failed;
    message = failed == StatusCode::Success ? "Successfully configured hubrik API for response actions"
                                            : "Failed to start one or more resources needed to respond to actions";
  }
  PolicyResponse::SetActionFromError(response, PolicyAction::ConfigureResponseActions, message, status);
  return StatusCode::Success;
}

void OnAgentConnection(int32_t pid) {
  Shared& shared = State();
  std::lock_guard locked(shared.settingsMutex);
  shared.agentPid = pid;
}

void RunAction(const AgentComms::ResponseActionCall& call) {
  if (call.command == "kill-process" || call.command == "suspend-process" ||
      call.command == "running-processes") {
    ProcessOperationResponseAction operation(ProcessCache::Global());
    operation.Handle(call.command, call.comment, call.actionId, call.entityId, call.receivedTime,
                     call.pid, call.tree, call.skipCriticalProcess, call.valid);
    return;
  }
  if (call.command == GetFileResponseAction::kCommand) {
    GetFileResponseAction::Handle(call.command, call.comment, call.actionId, call.receivedTime,
                                  call.path, call.valid);
    return;
  }
  if (call.command == PutFileResponseAction::kCommand) {
    PutFileResponseAction::Handle(call.command, call.comment, call.actionId, call.receivedTime,
                                  call.path, call.fileSha256, call.fileId, call.fileSize,
                                  call.overwrite, call.valid);
    return;
  }
  if (call.command == ExecuteResponseAction::kCommand) {
    ExecuteResponseAction::Handle(call.command, call.comment, call.actionId, call.receivedTime,
                                  call.commandLine, call.timeout, call.valid);
    return;
  }
  if (call.command == ScanResponseAction::kCommand) {
    ScanResponseAction::Handle(call.command, call.comment, call.actionId, call.receivedTime, call.path,
                               call.valid);
    return;
  }
  AnswerUnsupported(call);
}

StatusCode CheckUpload(const Value::Map& data, AgentComms::ResponseActionCall& call) {
  return PutFileResponseAction::ParseParameters(data, call.command, call.path, call.fileSha256,
                                                call.fileId, call.fileSize, call.overwrite);
}

}  // namespace ResponseActions
