#include "HostIsolationHook.h"

#include <atomic>

#include "AgentComms.h"
#include "Log.h"

namespace HostIsolationHook {

namespace {
std::atomic<bool> inForce_{false};
std::atomic<bool> orphaned_{false};
std::atomic<int32_t> agentPid_{-1};
constexpr const char* kCallbackName = "hostIsolation";
}  // namespace

void SetIsolationInForce(bool inForce) { inForce_ = inForce; }
bool IsolationInForce() { return inForce_; }
bool Orphaned() { return orphaned_; }
int32_t AgentPid() { return agentPid_; }

void MarkOrphaned() {
  if (orphaned_.exchange(true) || !inForce_) return;
  NV_LOG(LogWarning, "Disabling host isolation because Zivededi became orphaned; reapplying policy");
  AgentComms::Host()->RequestReapply();
}

void OnConnectionChange(int32_t agentPid) {
  agentPid_ = agentPid;
  // The orphaned period ends with the agent's return even without isolation in force, so the
  // next period suspends an isolation made in between.
  if (agentPid == -1 || !orphaned_.exchange(false) || !inForce_) return;
  NV_LOG(LogWarning, "Agent connection restored, reenabling host isolation; reapplying policy");
  AgentComms::Host()->RequestReapply();
}

StatusCode Start() {
  AgentComms::RegisterConnectionCallback(kCallbackName, &OnConnectionChange);
  return StatusCode::Success;
}

void Stop() { AgentComms::UnregisterConnectionCallback(kCallbackName); }

void ResetForTest() {
  inForce_ = false;
  orphaned_ = false;
  agentPid_ = -1;
}

}  // namespace HostIsolationHook
