#include "AgentComms.h"
#include "AgentCommsAck.h"
#include "AgentStreams.h"
#include "TraceStatus.h"
#include "Value.h"
#include "norvane-agent-client.pb.h"

namespace AgentComms {
namespace {

void AnswerFailed(const std::string& token, const std::string& id, std::string text,
                  ActionsStream* context) {
  WriteActionResponse(token, id, MakeErrorAck(text), proto::ActionResponse::FAILED, context);
}

void AnswerDiagnostics(const std::string& token, const proto::ActionRequest& request,
                       ActionsStream& context) {
  bool includeCpu = false;
  Value::Map params;
  std::vector<std::string> metrics;
  if (params.ParseJson(request.params()) == StatusCode::Success &&
      params.GetStringVector("additional_metrics", metrics) == StatusCode::Success) {
    for (const std::string& metric : metrics) includeCpu = includeCpu || metric == "CPU";
  }
  if (!context.HasReaderWriter()) {
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return AnswerFailed(token, request.id(), "Failed to gather diagnostics", &context);
  }
  std::vector<DiagnosticFile> files;
  const StatusCode status = Host()->CollectDiagnostics(files, includeCpu);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return AnswerFailed(token, request.id(), "Failed to gather diagnostics", &context);
  }
  proto::ActionResponse response;
  response.set_token(token);
  response.set_id(request.id());
  response.set_status(proto::ActionResponse::SUCCESS);
  int added = 0;
  for (const DiagnosticFile& file : files) {
    proto::ActionDiagnosticUnitResult* entry = response.add_diagnostic();
    if (entry == nullptr) {
      NV_LOG(LogError, "Failed to append diagnostics file %s, already appended %d", file.name.c_str(), added);
      continue;
    }
    entry->set_name(file.name);
    entry->set_filename(file.name);
    entry->set_description(file.description);
    entry->set_content_type(file.contentType);
    entry->set_content(file.content);
    ++added;
  }
  if (added == 0) {
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return AnswerFailed(token, request.id(), "Failed to append any diagnostic file", &context);
  }
  if (!context.Write(response)) {
    NV_TRACE_CLEANUP(StatusCode::SendFailure);
    AnswerFailed(token, request.id(), "Failed to write diagnostics response", &context);
  }
}

}  // namespace

intptr_t ActionsWorker(void* argument) {
  auto* connection = static_cast<Connection*>(argument);
  if (connection == nullptr || !connection->link) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  State& state = Comms();
  const std::string token = AgentConnectionInfo::Instance().Token();
  while (!state.stopping && !connection->closed) {
    auto context = std::make_shared<ActionsStream>();
    NV_LOG(LogDebug, "Invoking Actions API.");
    if (context->Open(*connection) != StatusCode::Success) {
      state.wakeEvent.Wait(state.timings.reopenMs);
      continue;
    }
    ReplaceStream(kActionsStream, context);
    proto::ActionResponse greeting;
    greeting.set_token(token);
    greeting.set_id("init");
    greeting.set_status(proto::ActionResponse::SUCCESS);
    if (!context->Write(greeting)) {
      NV_LOG(LogDebug, "Failed to write initial ActionResponse.");
    } else {
      while (!connection->closed && !context->Stopped()) {
        proto::ActionRequest request;
        if (!context->Read(request)) {
          NV_LOG(LogDebug, "Failed to read ActionRequest.");
          break;
        }
        NV_LOG(LogDebug, "Action Request: action.id: %s, name: %s, level: %d", request.id().c_str(),
               request.name().c_str(), static_cast<int>(request.level()));
        if (request.type() == proto::ActionRequest::DIAGNOSTICS) {
          if (request.level() == proto::ActionRequest::COMPONENT)
            AnswerDiagnostics(token, request, *context);
          else
            WriteActionResponse(token, request.id(), kAck, proto::ActionResponse::SUCCESS, context.get());
        } else {
          DispatchAction(token, request, context.get());
        }
      }
    }
    context->Cancel();
    CancelStream(kActionsStream);
    state.wakeEvent.Wait(state.timings.reopenMs);
    if (!state.stopping && !connection->closed)
      NV_LOG(LogDebug, "Attempting to reestablish Agent actions stream.");
  }
  return StatusCode::Success;
}

}  // namespace AgentComms
