#include <array>

#include "DelayedEnrichment.h"
#include "EndUserNotification.h"
#include "Exceptionlist.h"
#include "FileScore.h"
#include "FileScoreCache.h"
#include "FileScoreShared.h"
#include "KDSEvent.h"
#include "Log.h"
#include "TraceStatus.h"
#include "PlatformTime.h"
#include "QuarantineManager.h"
#include "Trust.h"
#include "Value.h"

namespace {

struct PlannedAlert {
  bool alert = false;
  bool present = false;
  int32_t kind = 0;
};

std::string DescribeScoredEvent(const FileScoreEvent& event) {
  return "File path: " + event.GetPath();
}

void MarkScoredClean(const FileScoreEvent& event, bool production, bool diagnostic) {
  if (!event.HasVersion() || event.scanIncomplete) return;
  FileScoreCache::Global().Update(event.GetPath(), event.Version(), production, diagnostic);
}

void MarkResultClean(FileScoreResult& result) {
  result.valid = true;
  result.userBlocklisted = false;
  result.malicious = false;
}

bool DocumentIsTrusted(const Value::Map& document) {
  return Trust::HasEntries() && Trust::IsTrusted(document);
}

StatusCode HandOffToQuarantine(FileScoreEvent& event, Value::Map& zivededi) {
  std::shared_ptr<Value::Map> second;
  StatusCode status = event.SetEventFields(second, 1, true, DocumentProductionAlert);
  if (status != StatusCode::Success) return status;
  if (second && zivededi.Size() > 0) {
    Value::Map copy;
    if (copy.CopyFrom(zivededi) == StatusCode::Success) second->SetMap("Zivededi", copy);
  }
  FileScore::State& state = FileScore::GetState();
  ReadLocked locked(state.lock);
  if (!state.production.prevention || !state.production.quarantine) {
    return StatusCode::RequestedFeatureIsNotConfigured;
  }
  ReadLocked published(FileScore::ManagerLock());
  QuarantineManager* manager = QuarantineManager::Published();
  if (manager == nullptr) return StatusCode::RequestedFeatureIsNotConfigured;
  if (!manager->IsAvailable()) return StatusCode::InvalidState;
  if (!second) return StatusCode::InvalidParameter;
  return manager->QueueAlert(second, event.Version().device, event.Version().inode);
}

void ShowMalwarePopUp(const FileScoreEvent& event, bool prevention) {
  if (event.Action() == "demand") return;
  EndUserNotification::Request request;
  request.kind = EndUserNotification::Malware;
  request.action = prevention ? EndUserNotification::Prevented : EndUserNotification::Detected;
  request.pid = static_cast<uint64_t>(event.Pid());
  request.filePath = event.GetPath();
  if (EndUserNotification::Show(request) != StatusCode::Success) {
    NV_LOG(LogDebug, "Failed to spawn end user pop");
  }
}

}  // namespace

namespace FileScore {

bool IsExcepted(const Value::Map& document) {
  ExceptionMatchKind kind = ExceptionMatchUser;
  if (!Exceptionlist::Global().MatchesAlert(document, &kind)) return false;
  if (kind == ExceptionMatchUser) return true;
  State& state = GetState();
  ReadLocked locked(state.lock);
  return !(state.production.userBlocklist && state.productionModel &&
           state.productionModel->userBlocklist.Matches(document));
}

StatusCode ProcessFile(const std::shared_ptr<FileScoreEvent>& event,
                       std::shared_ptr<Value::Map> document) {
  if (!event) NV_RETURN_TRACED(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
  NV_LOG(LogDebug, "Classifying %s", DescribeScoredEvent(*event).c_str());
  State& state = GetState();
  const bool prevention = state.productionPrevention.load();
  StatusCode status = StatusCode::Success;
  if (!document || document->Size() == 0) {
    status = event->SetEventFields(document, 1, prevention, DocumentWithoutClassification);
    if (status != StatusCode::Success) return status;
    if (!document) return StatusCode::UnexpectedFailure;
  }
  if (IsExcepted(*document)) {
    NV_LOG(LogDebug, "Exceptionlisting %s", event->GetPath().c_str());
    MarkResultClean(event->production);
    MarkResultClean(event->diagnostic);
    MarkScoredClean(*event, true, true);
    return StatusCode::Success;
  }
  if (DocumentIsTrusted(*document)) {
    NV_LOG(LogDebug, "Trusting %s on account of trust status.", event->GetPath().c_str());
    event->trustState = TrustTrusted;
    return StatusCode::Success;
  }
  status = event->Classify(document);
  if (status != StatusCode::Success) return status;
  FileScoreVerdict productionVerdict;
  FileScoreVerdict diagnosticVerdict;
  status = event->GetVerdicts(productionVerdict, diagnosticVerdict);
  if (status != StatusCode::Success) return status;

  const bool productionAlert = productionVerdict.present && !productionVerdict.allow;
  const bool cacheFlag = state.productionDetection.load()
                             ? productionVerdict.present && productionVerdict.allow
                             : diagnosticVerdict.present && diagnosticVerdict.allow;
  const std::array<PlannedAlert, 2> plan = {{
      {diagnosticVerdict.present && !diagnosticVerdict.allow, diagnosticVerdict.present,
       DocumentDiagnosticAlert},
      {productionAlert, productionVerdict.present, DocumentProductionAlert},
  }};
  for (const PlannedAlert& entry : plan) {
    const bool isProduction = entry.kind == DocumentProductionAlert;
    FileScoreResult& result = isProduction ? event->production : event->diagnostic;
    if (!entry.alert) {
      if (entry.present && cacheFlag) MarkScoredClean(*event, isProduction, !isProduction);
      continue;
    }
    status = event->BuildAlert(document, entry.kind, 2);
    if (status != StatusCode::Success) return status;
    event->GetAlertMessage(*document, prevention, entry.kind);
    if (IsExcepted(*document)) {
      MarkResultClean(result);
      if (cacheFlag) MarkScoredClean(*event, isProduction, !isProduction);
      continue;
    }
    if (DocumentIsTrusted(*document)) {
      event->trustState = TrustTrusted;
      continue;
    }
    if (!isProduction) {
      std::shared_ptr<Value::Map> alert = document;
      if (productionAlert) {
        alert = std::make_shared<Value::Map>();
        alert->CopyFrom(*document);
        KDSEvent::SetId(*alert);
      }
      NV_LOG(LogInfo, "Sending diagnostic alert for [%s]", event->GetPath().c_str());
      state.diagnosticAlerts.Push(alert);
      continue;
    }
    NV_LOG(LogInfo, "Sending alert for [%s]", event->GetPath().c_str());
    Value::Map zivededi;
    document->GetMap("Zivededi", zivededi);
    const uint64_t started = PlatformTime::GetMonotonicMs();
    const StatusCode handedOff = HandOffToQuarantine(*event, zivededi);
    NV_LOG(LogDebug, "Alert path [%s]: quarantine returned %d after %llu ms",
           event->GetPath().c_str(), handedOff.value,
           static_cast<unsigned long long>(PlatformTime::GetMonotonicMs() - started));
    if (handedOff != StatusCode::Success) {
      Alerts::EnrichAndSend(document);
      NV_LOG(LogDebug, "Alert path [%s]: handed to Alerts::EnrichAndSend after %llu ms",
             event->GetPath().c_str(),
             static_cast<unsigned long long>(PlatformTime::GetMonotonicMs() - started));
    }
    ShowMalwarePopUp(*event, prevention);
  }
  return StatusCode::Success;
}

StatusCode QueueEvent(const std::shared_ptr<FileScoreEvent>& event) {
  if (!event) NV_RETURN_TRACED(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
  const std::string path = event->GetPath();
  if (path.empty()) {
    NV_TRACE_SET(StatusCode::InvalidInput);
    return StatusCode::QueueFull;
  }
  State& state = GetState();
  WriteLocked locked(state.inFlightLock);
  if (state.inFlightPaths.count(path) != 0) {
    NV_TRACE_SET(StatusCode::AlreadyExists);
    return StatusCode::QueueFull;
  }
  const StatusCode stopped = event->StopEventTimer();
  if (stopped != StatusCode::Success) NV_TRACE_SET(stopped);
  if (!state.classifyQueue.Push(event)) return StatusCode::QueueFull;
  state.inFlightPaths.insert(path);
  return StatusCode::Success;
}

}  // namespace FileScore
