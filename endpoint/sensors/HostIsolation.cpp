#include "HostIsolation.h"

#include <atomic>
#include <mutex>
#include <string>

#include "AgentGlobals.h"
#include "Condition.h"
#include "EbpfIsolation.h"
#include "Log.h"
#include "Mutex.h"
#include "PolicyConfig.h"
#include "PolicyHostIsolation.h"
#include "PolicyResponse.h"
#include "Thread.h"
#include "TraceStatus.h"

namespace HostIsolation {
namespace {

constexpr int32_t kNotifyIsolated = 3;
constexpr int32_t kNotifyReleased = 4;

struct IsolationState {
  std::atomic<bool> stop{false};
  std::atomic<bool> isolated{false};
  std::atomic<bool> wanted{false};
  bool lastAllowed = true;
  WaitEvent wake;
  Thread monitor{"HostIsolationMonitorThread"};
  Mutex lock;
  int32_t agentPid = -1;
  std::vector<int64_t> allowedPids;
  std::vector<std::string> appliedValues;
  SubnetList appliedSubnets;
  std::vector<UnicodeString> allowedNames;
  Wiring wiring;
};

IsolationState& State() {
  static IsolationState* state = new IsolationState();
  return *state;
}

IsolationBackend& Backend(const IsolationState& state) {
  return state.wiring.backend != nullptr ? *state.wiring.backend : EbpfIsolation::Instance();
}

// No report yet (0) counts as no agent, so that pids 1 and 2 are never its "children".
int32_t CurrentAgentPid(const IsolationState& state) {
  const int32_t pid = state.wiring.agentPid ? state.wiring.agentPid() : -1;
  return pid <= 0 ? -1 : pid;
}

bool Orphaned(const IsolationState& state) { return state.wiring.orphaned && state.wiring.orphaned(); }

void Report(Value::Map& response, bool ok, const std::string& success, const std::string& failure) {
  if (ok)
    PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureHostIsolation, success,
                                    PolicyResponseStatus::Success);
  else
    PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureHostIsolation, failure);
}

void Record(Value::Map& response, const std::string& text, PolicyResponseStatus status) {
  PolicyResponse::SetActionStatus(response, PolicyAction::ConfigureHostIsolation, text, status);
}

StatusCode ApplyAllowLists(IsolationState& state, const std::vector<int64_t>& pids,
                           const SubnetList& subnets) {
  IsolationBackend& backend = Backend(state);
  const StatusCode status = backend.SetSubnets(subnets);
  if (status != StatusCode::Success) return status;
  return backend.SetPids(pids);
}

void LoadExceptions(IsolationState& state, const ArtifactMap& artifacts, Value::Map& response) {
  std::vector<std::string> values;
  const StatusCode read = HostIsolationLists::ReadExceptionValues(artifacts, values);
  if (read != StatusCode::Success) {
    NV_TRACE_CLEANUP(read);
    return;
  }
  SubnetList subnets;
  for (const std::string& value : values) {
    auto subnet = std::make_shared<Ipv4Subnet>();
    if (Ip::ParseIpv4Subnet(value, *subnet) == StatusCode::Success) {
      subnets.push_back(std::move(subnet));
    } else {
      PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureHostIsolation,
                                       "Host isolation failed to parse and apply exception " + value);
    }
  }
  const StatusCode applied = ApplyAllowLists(state, state.allowedPids, subnets);
  Report(response, applied == StatusCode::Success, "Activated exception-list IPs for host isolation",
         "Failed to activate exception-list IPs for host isolation");
  state.appliedValues = std::move(values);
  state.appliedSubnets = std::move(subnets);
}

StatusCode ListProcesses(const IsolationState& state, std::vector<PlatformProcesses::ProcessInfo>& list) {
  if (state.wiring.listProcesses) return state.wiring.listProcesses(list);
  return PlatformProcesses::EnumerateProcesses(
      list, PlatformProcesses::DetailBasic | PlatformProcesses::DetailNames);
}

intptr_t MonitorMain(void*) {
  IsolationState& state = State();
  while (!state.stop) {
    UpdateAllowedPids(false);
    state.wake.Wait(state.wiring.monitorPeriodMs);
  }
  return 0;
}

void Publish(bool enabled, bool isolated, bool available) {
  HostIsolationFlags flags;
  flags.configurationInEffect = available;
  flags.configurationIsolates = enabled;
  flags.isolated = isolated;
  AgentGlobals::Instance().HostIsolation.Set(flags);
}

}  // namespace

const char* Name() { return "hostIsolation"; }

void UpdateAllowedPids(bool force) {
  IsolationState& state = State();
  ScopedLock hold(state.lock);
  if (!state.isolated && !force) return;
  const int32_t agent = CurrentAgentPid(state);
  if (agent != state.agentPid) {
    // Another agent process: its list is loaded afresh.
    state.agentPid = agent;
    state.allowedPids.clear();
  }
  std::vector<int64_t> pids;
  if (agent < 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
  } else {
    std::vector<PlatformProcesses::ProcessInfo> processes;
    const StatusCode listed = ListProcesses(state, processes);
    if (listed != StatusCode::Success) NV_TRACE_CLEANUP(listed);
    pids = HostIsolationLists::SelectAllowedPids(processes, agent, state.allowedNames);
  }
  if (pids == state.allowedPids) return;
  const StatusCode applied = ApplyAllowLists(state, pids, state.appliedSubnets);
  const std::string listed = HostIsolationLists::FormatPids(pids);
  NV_LOG(LogInfo, "Allowing these pids (plus Zivededi) to access the network: %s", listed.c_str());
  if (applied != StatusCode::Success)
    NV_LOG(LogDebug, "Failed to exception-list some things. Allowing these pids: %s", listed.c_str());
  state.allowedPids = std::move(pids);
}

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap& artifacts,
                     Value::Map& response) {
  IsolationState& state = State();
  const auto* config = dynamic_cast<const PolicyHostIsolation*>(section.get());
  int32_t notification = 0;
  bool enabled = false;
  bool available = true;
  if (config == nullptr) {
    PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureHostIsolation,
                                     "Host isolation configuration is invalid");
  } else if (!AgentGlobals::Instance().HostIsolationSupported.Get()) {
    enabled = config->isolationEnabled;
    available = config->allowed;
    Record(response, "Host isolation is not supported", PolicyResponseStatus::Unsupported);
  } else {
    enabled = config->isolationEnabled;
    available = config->allowed;
    ScopedLock hold(state.lock);
    if (config->allowed != state.lastAllowed) {
      if (config->allowed)
        Record(response, "Host isolation is allowed by advanced policy", PolicyResponseStatus::Success);
      else
        Record(response, "Host isolation is disallowed by advanced policy", PolicyResponseStatus::Unsupported);
      state.lastAllowed = config->allowed;
    } else if (config->allowed) {
      LoadExceptions(state, artifacts, response);
      state.wanted = config->isolationEnabled;
      if (state.wiring.setWanted) state.wiring.setWanted(config->isolationEnabled);
      state.allowedNames = config->allowedProcesses;
      state.allowedPids.clear();
      Record(response, "Host isolation exception list (processes) set", PolicyResponseStatus::Success);
      IsolationBackend& backend = Backend(state);
      if (config->isolationEnabled && !Orphaned(state)) {
        UpdateAllowedPids(true);
        const StatusCode status = backend.Enable();
        NV_LOG(LogDebug, "Isolation enable returned [%s]", StatusCode::GetName(status));
        if (status == StatusCode::Success) {
          if (!state.isolated) notification = kNotifyIsolated;
          state.isolated = true;
        }
        Report(response, status == StatusCode::Success, "Host is isolated",
               "Host isolation failed (not currently isolated)");
      } else {
        const StatusCode status = backend.Disable(true);
        if (status == StatusCode::Success && state.isolated) {
          notification = kNotifyReleased;
          state.isolated = false;
        }
        const bool achieved = status == StatusCode::Success || !state.isolated;
        if (!config->isolationEnabled) {
          Report(response, achieved, "Host is not isolated", "Host isolation failed to disable (currently isolated)");
        } else {
          PolicyResponse::SetActionFromError(
              response, PolicyAction::ConfigureHostIsolation,
              achieved ? "Host is not isolated because it is orphaned"
                       : "Host isolation failed to disable due to becoming orphaned (currently isolated)",
              StatusCode::InvalidState);
        }
      }
      state.wake.Signal();
    }
  }
  Publish(config != nullptr && enabled, state.isolated, config == nullptr || available);
  if (notification != 0 && state.wiring.notify) state.wiring.notify(notification);
  return StatusCode::Success;
}

StatusCode Start(Wiring wiring) {
  IsolationState& state = State();
  {
    ScopedLock hold(state.lock);
    state.wiring = std::move(wiring);
  }
  state.stop = false;
  state.wake.Reset();
  StatusCode status = PolicyConfig::RegisterConfigurationCallback(Name(), &Configure);
  if (status == StatusCode::Success) status = state.monitor.Start(&MonitorMain, nullptr);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Stop();
  }
  return status;
}

void Stop() {
  IsolationState& state = State();
  state.stop = true;
  state.wake.SignalStop();
  // The monitor goes first: a pass still running would load lists into what Shutdown removes.
  if (state.monitor.IsRunning()) {
    state.monitor.Join();
  }
  state.monitor.Reset();
  ScopedLock hold(state.lock);
  if (AgentGlobals::Instance().HostIsolationSupported.Get()) Backend(state).Shutdown();
}

bool Isolated() { return State().isolated; }

std::vector<int64_t> AllowedPidsForTest() {
  IsolationState& state = State();
  ScopedLock hold(state.lock);
  return state.allowedPids;
}

void ResetForTest() {
  IsolationState& state = State();
  ScopedLock hold(state.lock);
  state.isolated = false;
  state.wanted = false;
  state.lastAllowed = true;
  state.agentPid = -1;
  state.allowedPids.clear();
  state.appliedValues.clear();
  state.appliedSubnets.clear();
  state.allowedNames.clear();
  state.wiring = Wiring();
  Publish(false, false, true);
}

bool ComputeSupported(const std::function<bool()>& unsupportedHere) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const bool supported =
        !(unsupportedHere && unsupportedHere()) && EbpfIsolation::Instance().IsEbpfSupported();
    AgentGlobals::Instance().HostIsolationSupported.Set(supported);
  });
  return AgentGlobals::Instance().HostIsolationSupported.Get();
}

}  // namespace HostIsolation
