#include "HeartbeatThread.h"

#include <string>

#include "Agent.h"
#include "AgentGlobals.h"
#include "DocumentOutput.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"
#include "TraceStatus.h"
#include "Value.h"

namespace {

constexpr int32_t kHeartbeatKind = 15;

}  // namespace

HeartbeatThread& HeartbeatThread::Instance() {
  static HeartbeatThread instance;
  return instance;
}

void HeartbeatThread::Switch(uint32_t intervalSeconds) {
  enabled_.exchange(true);
  interval_.exchange(intervalSeconds);
}

StatusCode HeartbeatThread::Enable(uint32_t intervalSeconds) {
  Switch(intervalSeconds);
  if (thread_.IsRunning()) return StatusCode::Success;
  thread_.Reset();
  const StatusCode status = thread_.Start(&HeartbeatThread::Run, this);
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to start heartbeat thread (%s)", StatusCode::GetName(status));
    NV_TRACE_SET(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  return StatusCode::Success;
}

void HeartbeatThread::Stop() {
  event_.SignalStop();
  if (thread_.IsRunning()) thread_.Join();
}

bool HeartbeatThread::Step(uint64_t nowMs) {
  if (!enabled_.load()) return false;
  if (nowMs - lastSendMs_ < uint64_t{interval_.load()} * 1000) return false;
  Value::Map document;
  Metadata::BuildHeartbeat(document);
  Comms::EnqueueDocument(document, false);
  lastSendMs_ = nowMs;
  return true;
}

void HeartbeatThread::ResetForTests() {
  Stop();
  thread_.Reset();
  event_.Reset();
  lastSendMs_ = 0;
  enabled_.store(false);
  interval_.store(0);
}

intptr_t HeartbeatThread::Run(void* self) {
  auto* heartbeat = static_cast<HeartbeatThread*>(self);
  while (!heartbeat->event_.IsStopped()) {
    heartbeat->Step(PlatformTime::GetMonotonicMs());
    if (heartbeat->event_.Wait(kWakeMs) == WaitEvent::Stopped) break;
  }
  return 0;
}

namespace Metadata {

StatusCode BuildHeartbeat(Value::Map& document) {
  const AppliedPolicyState applied = AppliedPolicyState::Get();
  timespec now{};
  PlatformTime::GetRealTime(now);
  std::string type, dataset, ns;
  DataStreams::Get(kHeartbeatKind, type, dataset, ns);
  document.SetString("message", "Zivededi heartbeat");
  if (Value::Map stream; document.GetOrAddMap("data_stream", stream) == StatusCode::Success) {
    stream.SetString("type", type);
    stream.SetString("dataset", dataset);
    stream.SetString("namespace", ns);
  }
  document.SetBool("billable", applied.billable != 0);
  Timestamp::SetTimestamp(document, now.tv_sec, static_cast<uint64_t>(now.tv_nsec));
  Agent::AddAgentFields(document);
  return StatusCode::Success;
}

}  // namespace Metadata
