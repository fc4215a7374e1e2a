#include "AgentComms.h"

#include <algorithm>

#include "AgentStreams.h"
#include "ConnectedAgent.h"
#include "InstallPaths.h"
#include "PolicyConfig.h"
#include "PolicySmallSections.h"
#include "TraceStatus.h"
#include "Value.h"

namespace AgentComms {
namespace {

struct Callbacks {
  RwLock lock;
  std::map<std::string, ConnectionCallback> entries;
};

Callbacks& GetCallbacks() {
  static auto* callbacks = new Callbacks();
  return *callbacks;
}

State*& StatePointer() {
  static State* state = new State();
  return state;
}

struct HostSlot {
  std::mutex lock;
  std::shared_ptr<AgentHost> host;
};

HostSlot& GetHostSlot() {
  static auto* slot = new HostSlot();
  return *slot;
}

}  // namespace

State& Comms() { return *StatePointer(); }

void ResetForTest() {
  delete StatePointer();
  StatePointer() = new State();
  Comms().bootstrapPaths = DefaultBootstrapPaths();
  AgentConnectionInfo::Instance().Reset();
  ClearCheckinErrors();
  ExposeGrpcLog(false);
  WriteLocked locked(GetCallbacks().lock);
  GetCallbacks().entries.clear();
}

std::vector<std::string> DefaultBootstrapPaths() {
  // The install directory is "<base>/Zivededi/"; the agent lives beside it.
  std::string base = InstallLib::GetInstallDirectory();
  if (!base.empty() && base.back() == '/') base.pop_back();
  const size_t slash = base.rfind('/');
  base = slash == std::string::npos ? std::string("/") : base.substr(0, slash + 1);
  return {base + "Agent/.nvaci.sock", "/var/lib/norvane-agent/.nvaci.sock"};
}

void SetHost(std::shared_ptr<AgentHost> host) {
  std::lock_guard locked(GetHostSlot().lock);
  GetHostSlot().host = std::move(host);
}

std::shared_ptr<AgentHost> Host() {
  std::lock_guard locked(GetHostSlot().lock);
  if (!GetHostSlot().host) GetHostSlot().host = UnconfiguredHost();
  return GetHostSlot().host;
}

const char* ComponentName() { return "agentComms"; }

StatusCode Init() {
  const StatusCode status = PolicyConfig::RegisterConfigurationCallback(ComponentName(), &Configure);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (Comms().bootstrapPaths.empty()) Comms().bootstrapPaths = DefaultBootstrapPaths();
  Comms().connectionThread.Reset();
  return StatusCode::Success;
}

StatusCode Configure(const std::shared_ptr<const PolicySection>& section, const ArtifactMap&, Value::Map&) {
  const auto* record = dynamic_cast<const PolicyAgentComms*>(section.get());
  if (record == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::Success;
  }
  ConfigureOrphan(record->failureCountThreshold, record->failureCountAfterAgentStart,
                  record->orphanedRemediation);
  return StatusCode::Success;
}

void ConfigureOrphan(uint32_t threshold, uint32_t afterStart, bool attemptStart) {
  Comms().orphanFailureThreshold = threshold;
  Comms().orphanFailuresAfterStart = std::min(afterStart, threshold);
  Comms().attemptToStartAgent = attemptStart;
}

StatusCode StartConnectionThread() {
  State& state = Comms();
  if (state.connectionThread.IsRunning()) return StatusCode::Success;
  if (state.connectionThread.GetState() != Thread::Created) state.connectionThread.Reset();
  return state.connectionThread.Start(&ConnectionThread, nullptr);
}

void Shutdown() {
  State& state = Comms();
  std::shared_ptr<AgentStream> checkin = FindStream(kCheckinStream);
  if (auto* stream = dynamic_cast<CheckinV2Stream*>(checkin.get())) {
    stream->SendLast({6, -1}, "Zivededi is stopped");
  } else {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
  }
  checkin.reset();
  state.stopping = true;
  {
    WriteLocked locked(GetCallbacks().lock);
    GetCallbacks().entries.clear();
  }
  {
    std::lock_guard locked(state.streamsLock);
    for (auto& [kind, stream] : state.streams) stream->Cancel();
  }
  state.wakeEvent.SignalStop();
  if (state.connectionThread.IsRunning()) {
    intptr_t result = 0;
    state.connectionThread.Join(&result);
    state.connectionResult = result;
  }
}

void SetVerificationKey(const std::string& der) {
  WriteLocked locked(Comms().verificationKeyLock);
  Comms().verificationKey = der;
}

std::string GetVerificationKey() {
  ReadLocked locked(Comms().verificationKeyLock);
  return Comms().verificationKey;
}

void RegisterConnectionCallback(const std::string& name, ConnectionCallback callback) {
  WriteLocked locked(GetCallbacks().lock);
  GetCallbacks().entries[name] = std::move(callback);
}

void UnregisterConnectionCallback(const std::string& name) {
  WriteLocked locked(GetCallbacks().lock);
  GetCallbacks().entries.erase(name);
}

void NotifyConnectionChange() {
  State& state = Comms();
  ConnectedAgentPid = state.agentPid.load();
  if (state.agentPid.load() == -1) Host()->StartSealDeadline();
  {
    ReadLocked locked(GetCallbacks().lock);
    for (const auto& [name, callback] : GetCallbacks().entries) {
      if (callback) callback(state.agentPid.load());
    }
  }
  const std::shared_ptr<AgentHost> host = Host();
  if (state.agentPid.load() == -1) {
    host->SetAgentDisconnected(true);
  } else if (host->PolicyState() == 3) {
    host->RequestReapply();
  } else {
    host->SetAgentDisconnected(false);
  }
}

}  // namespace AgentComms
