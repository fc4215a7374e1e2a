#include "AgentCommsHost.h"

#include "AgentGlobals.h"
#include "AgentSignature.h"
#include "CloudServices.h"
#include "DocumentOutput.h"
#include "EndpointCore.h"
#include "EndpointDiagnosticsProvider.h"
#include "HostIsolationResponseAction.h"
#include "InitSystem.h"
#include "InstallPaths.h"
#include "Metadata.h"
#include "PolicyConfig.h"
#include "ResponseActions.h"
#include "ServiceManager.h"
#include "SignedInputs.h"
#include "TraceStatus.h"
#include "Value.h"
#include "VaultConfig.h"

namespace AgentCommsHost {
namespace {

constexpr const char* kAgentService = "norvane-agent";

// The output takes the document over; the caller keeps its own. Nobody looks at the result.
void HandToOutput(const Value::Map& document) {
  Value::Map copy;
  if (copy.CopyFrom(document) != StatusCode::Success) return;
  const StatusCode status = Comms::EnqueueDocument(copy, false);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

class ServiceHost : public AgentComms::AgentHost {
 public:
  StatusCode LoadStoredConfig(Value::Map& document) override {
    std::string text;
    std::string time;
    // Nothing stored yet is no configuration: the default one is not the agent's.
    const StatusCode status = VaultConfig::Instance().ReadStoredConfig(text, time);
    if (status != StatusCode::Success) return status;
    return document.ParseJson(text, false);
  }
  StatusCode StoreConfig(const std::string& text) override { return VaultConfig::Instance().WriteConfig(text); }
  StatusCode KeepVerificationKey(const std::string& der) override {
    return VaultConfig::Instance().WriteVerificationKey(der);
  }
  bool ConfigSealed() override {
    VaultConfig& vault = VaultConfig::Instance();
    std::lock_guard locked(vault.SealLock());
    return vault.CheckSealTimeout();
  }
  StatusCode SealConfig(const std::string& state, bool restoreAfterTimeout) override {
    return VaultConfig::Instance().SealConfig(state, restoreAfterTimeout);
  }
  void StartSealDeadline() override { VaultConfig::Instance().StartSealDeadline(); }
  bool TakeSealRestored() override { return VaultConfig::Instance().TakeSealRestored(); }
  StatusCode ReadConfigText(std::string& text) override {
    std::string time;
    return VaultConfig::Instance().ReadStoredConfig(text, time);
  }
  StatusCode ApplyStoredConfig() override {
    const StatusCode status = PolicyConfig::ApplyConfigFromVault(nullptr);
    state_ = status == StatusCode::Success ? 2 : 3;
    failure_ = status.value;
    return status;
  }
  StatusCode ReapplyPolicy(Value::Map& status) override { return PolicyConfig::ReapplyCurrentPolicy(status, true); }
  int32_t PolicyState() override { return state_; }
  int32_t PolicyFailure() override { return failure_; }
  void SetPolicyState(int32_t state) override { state_ = state; }
  void SetAgentDisconnected(bool disconnected) override { PolicyConfig::SetAgentDisconnected(disconnected); }
  void RequestReapply() override { PolicyConfig::RequestReapply(); }
  std::string AgentId() override {
    Value::Map document;
    std::string id;
    if (LoadStoredConfig(document) == StatusCode::Success) document.GetAtPath("hubrik.agent.id", id);
    return id;
  }
  void RequestShutdown() override { EndpointCore::RequestShutdown(); }
  // The action's data carries the command's parameters under "parameters"; none is an empty map.
  StatusCode RecordIsolation(const Value::Map& data, const std::string& command) override {
    Value::Map parameters;
    if (data.GetMap("parameters", parameters) != StatusCode::Success) parameters.Clear();
    return HostIsolationResponseAction::Handle(parameters, command, InstallLib::GetStateDirectory());
  }
  void RunResponseAction(const AgentComms::ResponseActionCall& call) override { ResponseActions::RunAction(call); }
  StatusCode CheckUpload(const Value::Map& data, AgentComms::ResponseActionCall& call) override {
    return ResponseActions::CheckUpload(data, call);
  }
  void RunUpload(const Value::Map&, const AgentComms::ResponseActionCall& call) override { ResponseActions::RunAction(call); }
  void RequestMetadata() override { Metadata::RequestOffScheduleSend(false); }
  void SendDocument(const Value::Map& document) override { HandToOutput(document); }
  StatusCode CollectDiagnostics(std::vector<AgentComms::DiagnosticFile>& files,
                                bool includeCpu) override {
    ActionDiagnosticsProvider provider;
    std::vector<EndpointDiagnostics::DiagnosticsEntry> entries;
    const StatusCode status = provider.CollectEntries(entries, includeCpu);
    files.clear();
    for (auto& entry : entries) {
      files.push_back({std::move(entry.archiveName), std::move(entry.description),
                       std::move(entry.contentType), std::move(entry.content)});
    }
    return status;
  }
  StatusCode SendUnenroll() override { return CloudServices::Instance().SendUnenroll(); }
  bool AgentServiceExists() override { return Services::ServiceExists(kAgentService); }
  StatusCode StartAgentService() override { return Services::StartAndWait(kAgentService); }

 private:
  std::atomic<int32_t> state_{0};
  std::atomic<int32_t> failure_{0};
};

}  // namespace

std::shared_ptr<AgentComms::AgentHost> Make() { return std::make_shared<ServiceHost>(); }

void FillPolicyHooks(PolicyHooks& hooks) {
  hooks.loadStoredConfig = [](Value::Map& document) {
    return VaultConfig::Instance().LoadEndpointConfig(document);
  };
  hooks.verificationKey = [] { return AgentComms::GetVerificationKey(); };
  hooks.agentConnected = [] { return AgentComms::Comms().connected.load(); };
  hooks.enqueueDocument = &HandToOutput;
  hooks.requestMetadataSend = [](int32_t reason) { Metadata::RequestOffScheduleSend(reason == 1); };
}

StatusCode StartChannel() {
  AgentComms::SetHost(Make());
  std::string key;
  InstallLib::GetStoredSignedInputs(key);
  // A stored configuration that names no key is checked, like the next one, with the key kept
  // when it was accepted.
  if (key.empty() && VaultConfig::Instance().ReadVerificationKey(key) != StatusCode::Success)
    key.clear();
  AgentComms::SetVerificationKey(key);
  return AgentComms::StartConnectionThread();
}

}  // namespace AgentCommsHost
