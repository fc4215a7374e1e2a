#include "ComponentTable.h"

#include "AgentComms.h"
#include "Alerts.h"
#include "CloudServices.h"
#include "Comms.h"
#include "CommsPolicy.h"
#include "Diz.h"
#include "DocumentLogging.h"
#include "EndUserNotification.h"
#include "EndpointCore.h"
#include "FanotifyQa.h"
#include "FileCache.h"
#include "FileScore.h"
#include "FileScoreComponent.h"
#include "Events.h"
#include "HostIsolation.h"
#include "HostIsolationHook.h"
#include "ImpactMonitor.h"

#include "Logging.h"
#include "MemoryProtection.h"
#include "MemoryScan.h"
#include "Policy.h"
#include "PolicyConfig.h"
#include "PolicySmallSections.h"
#include "MainPosix.h"
#include "Metadata.h"
#include "QA.h"
#include "ResponseActions.h"
#include "ResponseActionsState.h"
#include "RuleResponseActions.h"
#include "RulesEngine.h"
#include "ScanResponseAction.h"
#include "ServiceComms.h"
#include "UtilizationLimits.h"

namespace ComponentTable {

namespace {

// Has no policy section and nothing of its own to start yet.
int32_t NothingToStart() { return StatusCode::Success; }

int32_t StartLogging() {
  const StatusCode status = Logging::Start();
  if (status == StatusCode::Success) MainPosix::ReapplyCommandLineLogging();
  return status;
}
void NothingToStop() {}

int32_t StartDocumentLogging() {
  DocumentLogging::Environment& environment = DocumentLogging::Instance().environment;
  environment.pruneFlushed = [] { return QA::State.prune_flushed_document_logs.load(); };
  environment.smallRollover = [] { return QA::State.small_document_rollover_size.load(); };
  return DocumentLogging::Start();
}

int32_t StartComms() {
  Comms::State().flushReached = [] { ShutdownFlush.Report(); };
  const StatusCode status = Comms::Start();
  if (status != StatusCode::Success) return status;
  const StatusCode registered = CommsPolicy::Register();
  if (registered != StatusCode::Success) Comms::Stop();
  return registered;
}

int32_t StartDiz() {
  FanotifyQa::SetHangSyncPath(
      [] { return QA::State.active.load() && QA::State.hang_fanotify_sync_path.load(); });
  FanotifyQa::SetIgnoreDefaults(
      [] { return QA::State.active.load() && QA::State.ignore_fanotify_defaults.load(); });
  return Diz::Init().value;
}

#define NAME(text) [] { return text; }

StatusCode ConfigureFileCache(const std::shared_ptr<const PolicySection>& section,
                              const ArtifactMap&, Value::Map&) {
  const auto* settings = dynamic_cast<const PolicyFileCache*>(section.get());
  return FileCache::Configure(settings != nullptr ? std::optional<uint32_t>(settings->maxFileObjects)
                                                  : std::nullopt);
}

// The policy core sits above the file cache, so its configure step is registered here.
int32_t StartFileCache() {
  const StatusCode status = FileCache::Start();
  if (status != StatusCode::Success) return status.value;
  const StatusCode registered =
      PolicyConfig::RegisterConfigurationCallback(FileCache::Name(), &ConfigureFileCache);
  if (registered != StatusCode::Success) FileCache::Stop();
  return registered.value;
}

// The agent channel keeps the orphaned flag and the agent's pid; endpoint/sensors does not link
// the channel, so the two meet here.
int32_t StartHostIsolation() {
  StatusCode status = HostIsolationHook::Start();
  if (status != StatusCode::Success) return status.value;
  HostIsolation::Wiring wiring;
  wiring.orphaned = &HostIsolationHook::Orphaned;
  wiring.agentPid = &HostIsolationHook::AgentPid;
  wiring.setWanted = &HostIsolationHook::SetIsolationInForce;
  wiring.notify = [](int32_t action) {
    EndUserNotification::Request request;
    request.kind = EndUserNotification::HostIsolation;
    request.action = action;
    const StatusCode shown = EndUserNotification::Show(request);
    if (shown != StatusCode::Success) NV_TRACE_CLEANUP(shown);
  };
  status = HostIsolation::Start(std::move(wiring));
  if (status != StatusCode::Success) HostIsolationHook::Stop();
  return status.value;
}
void StopHostIsolation() {
  HostIsolationHook::Stop();
  HostIsolation::Stop();
}
// The rules engine hands rule matches with actions to the response actions, which link it.
int32_t StartRulesEngine() {
  RulesEngine::Engine::Hooks hooks;
  hooks.startResponse = [](const std::shared_ptr<RulesEngine::BehaviorRule>& rule,
                           const std::shared_ptr<Value::Map>& alert) {
    return ResponseActions::StartRuleResponseThread(rule, alert);
  };
  // The cloud services sit above the rules engine; they meet through these hooks.
  hooks.cloudFeatureAllowed = &CloudServices::PolicyAllowsFeature;
  hooks.submitReputation = [](int32_t source, const std::string& ruleId, const Value::Map& alert,
                              bool diagnostic, bool wait) {
    return CloudServices::Instance().SubmitFromRules(source, ruleId, alert, diagnostic, wait);
  };
  RulesEngine::Global().SetHooks(std::move(hooks));
  RulesEngine::Global().SetResponseReaper(&ResponseActions::ReapRuleResponseThreads);
  return RulesEngine::Start().value;
}
// Memory signature alerts go to the cloud services for a later check.
int32_t StartMemoryProtection() {
  MemoryScan::State().hooks.offer = [](const std::shared_ptr<Value::Map>& alert, bool production) {
    if (!alert) return;
    CloudServices::Instance().SubmitAlert(AlertSourceMemorySignature, *alert, !production, {});
  };
  return MemoryProtection::Start().value;
}

// The scan action scores its files through file scoring.
int32_t StartResponseActions() {
  ScanResponseAction::Hooks hooks;
  hooks.scanFile = &FileScore::ScanFile;
  hooks.productionDetection = [] { return FileScore::GetState().productionDetection.load(); };
  ScanResponseAction::SetHooks(std::move(hooks));
  ResponseActions::SetTestModeReader([] { return QA::State.active.load(); });
  return ResponseActions::Start().value;
}

}  // namespace

std::array<Component, kCount>& Components() {
  static std::array<Component, kCount> table = {{
      {NAME("logging"), &StartLogging, &Logging::Stop},
      {NAME("documentLogging"), &StartDocumentLogging, [] { DocumentLogging::Stop(); }},
      {NAME("comms"), &StartComms, [] { Comms::Stop(); }},
      {NAME("policy"), [] { return Policy::Start().value; }, &Policy::Stop},
      {&Metadata::GetName, &Metadata::Start, &Metadata::Stop},
      {NAME("qa"), [] { return QA::Start().value; }, &QA::Shutdown},
      {NAME("rulesEngine"), &StartRulesEngine,
       [] { RulesEngine::Shutdown(); }},
      {NAME("diz"), &StartDiz, &Diz::Shutdown},
      {NAME("events"), [] { return Events::Start().value; }, [] { Events::Stop(); }},
      {NAME("alerts"), [] { return Alerts::Start().value; }, &Alerts::Stop},
      {NAME("endUserNotification"), [] { return EndUserNotification::Start().value; },
       &EndUserNotification::Stop},
      {[] { return FileScore::Name(); }, [] { return FileScore::Start().value; }, &FileScore::Stop},
      {[] { return FileCache::Name(); }, &StartFileCache, [] { FileCache::Stop(); }},
      {[] { return MemoryProtection::Name(); }, &StartMemoryProtection,
       [] { MemoryProtection::Stop(); }},
      {NAME("hostIsolation"), &StartHostIsolation, &StopHostIsolation},
      {NAME("endpointDiagnostics"), &NothingToStart, &NothingToStop},
      {&UtilizationLimits::GetName, &UtilizationLimits::Start, &UtilizationLimits::Stop},
      {&CloudServices::Name, &CloudServices::Start, &CloudServices::Stop},
      {&ImpactMonitor::GetName, &ImpactMonitor::Start, [] { ImpactMonitor::Stop(); }},
      {&ResponseActions::Name, &StartResponseActions, &ResponseActions::Stop},
      {NAME("serviceComms"), [] { return ServiceComms::Start().value; }, &ServiceComms::Shutdown},
      {NAME("agentComms"), [] { return AgentComms::Init().value; }, &AgentComms::Shutdown},
  }};
  return table;
}

}  // namespace ComponentTable
