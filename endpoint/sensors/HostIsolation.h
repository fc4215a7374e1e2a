#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "ArtifactMap.h"
#include "IsolationBackend.h"
#include "PlatformProcesses.h"
#include "StatusCode.h"
#include "Value.h"

class PolicySection;

// The "hostIsolation" component: each policy application turns the isolation the policy and
// the isolate/release commands want into kernel state, while a monitor keeps the allowed
// processes current.
namespace HostIsolation {

// What the component takes from the parts above it, set by the service.
struct Wiring {
  // The agent channel's view: whether the endpoint is orphaned, the management agent's pid
  // (-1 without a connection), and where the wanted isolation is told.
  std::function<bool()> orphaned;
  std::function<int32_t()> agentPid;
  std::function<void(bool wanted)> setWanted;
  // The end-user notification of kind 10 with action 3 (isolated) or 4 (released).
  std::function<void(int32_t action)> notify;
  // Empty: the running processes (command and executable names).
  std::function<StatusCode(std::vector<PlatformProcesses::ProcessInfo>&)> listProcesses;
  // Null: the eBPF mechanism.
  IsolationBackend* backend = nullptr;
  uint32_t monitorPeriodMs = 5000;
};

const char* Name();
StatusCode Start(Wiring wiring);
// Lifts isolation and removes the pin folders; the isolated flag, the published status and
// actions.json stay, so the next start isolates again when the record says so.
void Stop();

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap& artifacts,
                     Value::Map& response);
// Recomputes the allowed pids and reloads the maps when they changed; only while isolated
// unless forced.
void UpdateAllowedPids(bool force);

bool Isolated();
std::vector<int64_t> AllowedPidsForTest();
void ResetForTest();

// Whether this host can be isolated: false without a trial where `unsupportedHere` says so (a
// Kubernetes pod), else the eBPF trial. Computed once per process, whoever asks first, and
// published as AgentGlobals' supported flag.
bool ComputeSupported(const std::function<bool()>& unsupportedHere);

}  // namespace HostIsolation
