#include "Policy.h"

#include "Log.h"
#include "PolicyConfigState.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

uint32_t ReloadPeriodSeconds(const PolicyHooks& hooks) {
  const uint32_t testMode = hooks.testModeReloadSeconds ? hooks.testModeReloadSeconds() : 0;
  return testMode != 0 ? testMode : hooks.timings.reloadPeriodSeconds;
}

intptr_t ReloadThread(void*) {
  PolicyConfigState& state = PolicyConfig::State();
  uint32_t period = ReloadPeriodSeconds(PolicyConfig::GetHooks());
  while (state.reloadWait.WaitSeconds(period) != WaitEvent::Stopped) {
    period = ReloadPeriodSeconds(PolicyConfig::GetHooks());
    const bool requested = state.reapplyRequest.load();
    const bool disconnected = state.agentDisconnect.load();
    if (!requested && !disconnected && !Policy::RetryUserArtifacts()) continue;
    const bool wait = state.reapplyRequest.exchange(false);
    state.agentDisconnect.exchange(false);
    Value::Map scratch;
    const StatusCode status = PolicyConfig::ReapplyCurrentPolicy(scratch, !wait);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  return 0;
}

}  // namespace

namespace Policy {

StatusCode Start() {
  PolicyConfigState& state = PolicyConfig::State();
  state.downloadCancel.Reset();
  state.agentWait.Reset();
  state.shuttingDown = false;
  state.reapplyRequest = false;
  state.agentDisconnect = false;
  state.reloadThread.Reset();
  state.reloadWait.Reset();
  // The monitor's start puts the installed artifacts in order before anything re-applies.
  StatusCode status = PolicyConfig::GetHooks().artifacts->StartMonitor();
  if (status == StatusCode::Success) status = state.reloadThread.Start(&ReloadThread, nullptr);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    Stop();
    return status;
  }
  return StatusCode::Success;
}

void Stop() {
  PolicyConfigState& state = PolicyConfig::State();
  state.reapplyRequest = false;
  state.agentDisconnect = false;
  // All waits end before the join: a re-application of the thread may be in one of them.
  state.shuttingDown = true;
  state.reloadWait.SignalStop();
  state.downloadCancel.SignalStop();
  state.agentWait.SignalStop();
  const std::shared_ptr<ArtifactsPort> artifacts = PolicyConfig::GetHooks().artifacts;
  // A re-application of the thread may be in a download.
  artifacts->CancelDownloads();
  if (state.reloadThread.IsRunning()) state.reloadThread.Join();
  artifacts->StopMonitor();
  if (PolicyConfig::AcquireApplyLock(false) != StatusCode::Success) {
    // Called from a configure step: the running application holds the lock on this thread.
    NV_TRACE_CLEANUP(StatusCode::TheMessageIsIgnored);
    return;
  }
  state.parsed.Reset();
  {
    ScopedLock hold(state.registryMutex);
    for (auto& callback : state.callbacks) callback = nullptr;
  }
  artifacts->CleanupStaged();
  PolicyConfig::ReleaseApplyLock();
}

void CancelForStop() {
  PolicyConfigState& state = PolicyConfig::State();
  state.shuttingDown = true;
  state.downloadCancel.SignalStop();
  PolicyConfig::GetHooks().artifacts->CancelDownloads();
}

bool RetryUserArtifacts() {
  Value::Map document;
  PolicyConfig::CopyPolicy(document);
  Value::Map applied;
  if (document.GetAtPath("Zivededi.policy.applied", applied) != StatusCode::Success) return false;
  size_t count = 0;
  if (applied.GetVectorSize("actions", count) != StatusCode::Success) return false;
  for (size_t i = 0; i < count; ++i) {
    Value::Map action;
    if (applied.GetMapFromArray("actions", i, action) != StatusCode::Success) continue;
    std::string name, status;
    action.GetString("name", name);
    action.GetString("status", status);
    if (name == "download_user_artifacts" && status == "failure") {
      NV_LOG(LogInfo, "Last policy application failed to download user artifacts, trying again");
      return true;
    }
  }
  return false;
}

}  // namespace Policy
