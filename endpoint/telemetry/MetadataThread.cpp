#include "MetadataThread.h"

#include <atomic>
#include <functional>
#include <utility>

#include "AgentGlobals.h"
#include "Condition.h"
#include "DocumentOutput.h"
#include "KDS.h"
#include "KDSEvent.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "Metadata.h"
#include "PlatformTime.h"
#include "PolicyConfig.h"
#include "SystemInfo.h"
#include "Value.h"

namespace MetadataThread {

namespace {

constexpr uint64_t kRefreshIntervalMs = uint64_t{kRefreshIntervalSeconds} * 1000;

WaitEvent metadataWakeEvent;
// Atomics: requests come from several threads before the wake event's mutex is taken.
std::atomic<bool> policyChangedRequest{false};
std::atomic<bool> sendRequested{false};

std::function<void()>& IsolationTrial() {
  static auto* trial = new std::function<void()>();
  return *trial;
}

void ResendPolicyResponse() {
  Value::Map response = PolicyConfig::GetStoredPolicyResponse().document;
  if (response.IsEmpty()) return;
  KDSEvent::SetId(response);
  KDS::StampNow(response);
  NV_LOG(LogInfo, "Sending endpoint policy response, reason: system info changed");
  Comms::EnqueueDocument(response, false);
}

}  // namespace

Decision Schedule::OnWake(uint64_t waitedMs, bool policyChanged, bool requested,
                          bool hostChanged) {
  elapsedMs_ += waitedMs;
  Decision decision;
  const bool due = elapsedMs_ >= kRefreshIntervalMs;
  if (policyChanged || due) elapsedMs_ = 0;
  decision.send = policyChanged || requested || hostChanged || due;
  if (policyChanged) {
    decision.reason = "policy changed";
  } else if (hostChanged) {
    decision.reason = "system info changed";
  } else if (requested) {
    decision.reason = "off-schedule send request";
  } else {
    decision.reason = "schedule";
  }
  return decision;
}

void Pass(Schedule& schedule, uint64_t waitedMs) {
  const bool policyChanged = policyChangedRequest.exchange(false);
  const bool requested = sendRequested.exchange(false);
  const bool hostChanged = SystemInfo::CollectHost();
  const Decision decision = schedule.OnWake(waitedMs, policyChanged, requested, hostChanged);
  if (!decision.send) return;
  if (AppliedPolicyState::Get().responseStatus.empty()) return;

  Value::Map metrics;
  Metadata::AddDocumentMetrics(metrics);
  Value::Map metadata;
  Metadata::BuildMetadataDocument(metadata);
  NV_LOG(LogInfo, "Sending endpoint metadata, reason: %s", decision.reason);
  Comms::EnqueueDocument(metadata, false);
  NV_LOG(LogInfo, "Sending endpoint metric, reason: %s", decision.reason);
  Comms::EnqueueDocument(metrics, false);
  if (hostChanged) ResendPolicyResponse();
}

void SetIsolationTrial(std::function<void()> trial) { IsolationTrial() = std::move(trial); }

intptr_t Run(void*) {
  NV_LOG(LogTrace, "Metadata refresh interval %d", static_cast<int>(kWaitPeriodSeconds));
  // The service host runs the same trial; whichever comes first decides, the other waits for it.
  if (const auto& trial = IsolationTrial()) trial();
  Schedule schedule;
  const uint32_t waitMs = WaitEvent::SecondsToMs(kWaitPeriodSeconds);
  while (!metadataWakeEvent.IsStopped()) {
    const uint64_t before = PlatformTime::GetMonotonicMs();
    if (metadataWakeEvent.Wait(waitMs) == WaitEvent::Stopped) break;
    const uint64_t after = PlatformTime::GetMonotonicMs();
    NV_LOG(LogTrace, "Metadata refresh interval %d", static_cast<int>(kWaitPeriodSeconds));
    Pass(schedule, after >= before ? after - before : 0);
  }
  return 0;
}

void Request(bool policyChanged) {
  NV_LOG(LogInfo, "Sending off-schedule metadata message");
  // A later plain request must not take back a pending policy change.
  if (policyChanged) policyChangedRequest.store(true);
  sendRequested.store(true);
  metadataWakeEvent.Signal();
}

void SignalStop() { metadataWakeEvent.SignalStop(); }

void ResetEvent() {
  metadataWakeEvent.Reset();
  policyChangedRequest.store(false);
  sendRequested.store(false);
}

}  // namespace MetadataThread
