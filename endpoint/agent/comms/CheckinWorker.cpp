#include <cstdio>

#include "AgentComms.h"
#include "AgentGlobals.h"
#include "AgentStreams.h"
#include "TraceStatus.h"

namespace AgentComms {
namespace {

void PauseBeforeReopen() { Comms().wakeEvent.Wait(Comms().timings.reopenMs); }

}  // namespace

std::string AppliedPolicyMessage() {
  const AppliedPolicyState applied = AppliedPolicyState::Get();
  if (applied.policyId.empty()) return {};
  char text[1024];
  snprintf(text, sizeof text, "Applied policy '%s' (Tessary policy rev. %s. Agent policy rev. %s.)",
           applied.policyName.c_str(), applied.integrationRevision.c_str(),
           applied.agentRevision.c_str());
  return text;
}

intptr_t CheckinWorker(void* argument) {
  auto* connection = static_cast<Connection*>(argument);
  if (connection == nullptr || !connection->link) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  State& state = Comms();
  while (!state.stopping && !connection->closed) {
    Thread reporter("stateReportThread");
    auto context = std::make_shared<CheckinV2Stream>(AgentConnectionInfo::Instance().Token());
    NV_LOG(LogDebug, "Invoking Checkin API.");
    if (context->OpenCheckinStream(connection) != StatusCode::Success) {
      PauseBeforeReopen();
      continue;
    }
    if (reporter.Start(&StateReportWorker, context.get()) != StatusCode::Success) {
      NV_LOG(LogError, "Unable to start state report worker.");
      NV_LOG(LogError, "Abort");
      abort();
    }
    ReplaceStream(kCheckinStream, context);
    while (!state.stopping && !connection->closed && !context->Stopped()) {
      (void)context->ReadCheckinExpected();
    }
    if (reporter.IsRunning()) {
      reporter.Join();
      NV_LOG(LogDebug, "State report worker finished.");
    }
    CancelStream(kCheckinStream);
    PauseBeforeReopen();
    if (!state.stopping && !connection->closed)
      NV_LOG(LogInfo, "Attempting to reestablish Agent check-in stream.");
  }
  return StatusCode::Success;
}

namespace {

// An upgrade that never came back: the vault has given the previous configuration back, so the
// last expected configuration is built and applied again over it.
void UndoTimedOutSeal(AgentContext& context) {
  const std::shared_ptr<AgentHost> host = Host();
  (void)host->ConfigSealed();
  if (!host->TakeSealRestored()) return;
  AgentConnectionInfo::Instance().forceReprocess = true;
  const StatusCode status = context.ReprocessAfterSealTimeout();
  if (status != StatusCode::Success)
    NV_LOG(LogWarning, "Unable to reprocess expected config after upgrade timeout: %s", StatusCode::GetName(status));
}

}  // namespace

intptr_t StateReportWorker(void* argument) {
  auto* context = static_cast<AgentContext*>(argument);
  if (context == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  State& state = Comms();
  while (!state.stopping && !context->Stopped()) {
    UndoTimedOutSeal(*context);
    NV_LOG(LogDebug, "Reporting current state via CheckinV2 api");
    if (context->ReportState(AppliedPolicyMessage()) == StatusCode::WriteFailed) {
      NV_LOG(LogDebug, "Agent state stream is closed. Stopping state reporting.");
      break;
    }
    context->Event().Wait(state.timings.stateReportMs);
  }
  context->Cancel();
  return StatusCode::Success;
}

}  // namespace AgentComms
