#include "FileScoreComponent.h"

#include "Cron.h"
#include "DelayedEnrichment.h"
#include "EventSources.h"
#include "Fanotify.h"
#include "FileScore.h"
#include "FileScoreCache.h"
#include "FileScoreRestore.h"
#include "FileScoreShared.h"
#include "Log.h"
#include "PolicyConfig.h"
#include "PolicyFileScore.h"
#include "PolicyResponse.h"
#include "QuarantineManager.h"
#include "Thread.h"
#include "TraceStatus.h"
#include "Value.h"
#include "WriteSuppressionCache.h"

namespace {

constexpr uint64_t kSmallestMaximumFileSize = 1048576;
constexpr uint64_t kLargestMaximumFileSize = 1073741824;

// The capture of the agent's event sources: the fanotify object with the two callbacks.
class SourcesCapture : public FileScore::CapturePort {
 public:
  StatusCode Start() override {
    EventSources& sources = EventSources::Instance();
    std::shared_ptr<Fanotify> capture;
    {
      ScopedLock locked(sources.mutex);
      if (!sources.fanotify) {
        sources.fanotify = std::make_shared<Fanotify>(
            [](int fd, const std::string& path, int pid, bool* allow) {
              return FileClassifier::OnPermissionEvent(fd, path, pid, allow);
            },
            [](int fd, const std::string& path, int pid, bool closeWrite) {
              FileClassifier::OnAsyncFileEvent(fd, path, pid, closeWrite);
            },
            [] { FileClassifier::OnPermissionAnswered(); },
            [](int fd, const std::string& path) {
              return FileClassifier::IsKnownAllowed(fd, path);
            });
      }
      capture = sources.fanotify;
    }
    return capture->Start(sources);
  }
  void Stop() override {
    EventSources& sources = EventSources::Instance();
    std::shared_ptr<Fanotify> capture;
    {
      ScopedLock locked(sources.mutex);
      capture = sources.fanotify;
    }
    if (capture) capture->Stop(sources);
  }
  bool Disabled() override { return EventSources::Instance().fanotifyDisabled.load(); }
};

struct ComponentParts {
  std::shared_ptr<FileScore::CapturePort> capture = std::make_shared<SourcesCapture>();
  bool captureOn = false;
  bool started = false;
  Thread classifyThread{"FileScoreThread"};
  Thread diagnosticThread{"DiagnosticMalwareThread"};
  bool quarantineOwned = false;
};

ComponentParts& Parts() {
  static ComponentParts* parts = new ComponentParts;
  return *parts;
}

void PurgeWrites(void* context) { WriteSuppressionCache::Global().PurgeExpired(context); }

FileScore::ModelSettings ProductionSettingsOf(const PolicyFileScore& section) {
  FileScore::ModelSettings settings;
  settings.detection = section.executableDetection;
  settings.prevention = section.executablePrevention;
  settings.quarantine = section.executablePrevention && section.quarantineOnPrevent;
  settings.userBlocklist = section.userBlocklist;
  return settings;
}

FileScore::ModelSettings DiagnosticSettingsOf(const PolicyFileScore& section) {
  FileScore::ModelSettings settings;
  settings.detection = section.diagnosticExecutableDetection;
  settings.capture = section.diagnosticCapture;
  return settings;
}

ArtifactContents ContentsOf(const ArtifactMap& artifacts) {
  ArtifactContents contents;
  for (const auto& [name, text] : artifacts) contents.emplace(name, Buffer(text));
  return contents;
}

struct ModelLoad {
  std::shared_ptr<MalwareModel> model;
  bool reloaded = false;
  StatusCode status = StatusCode::Success;
};

ModelLoad LoadScoringModel(const MalwareModelNames& names, PolicyAction action,
                           const FileScore::ModelSettings& wanted,
                           const FileScore::ModelSettings& stored,
                           const std::shared_ptr<MalwareModel>& current, const std::string& hash,
                           const ArtifactContents& contents, Value::Map& response,
                           const char* unchanged) {
  ModelLoad load;
  if (wanted == stored && current && current->artifactsHash == hash) {
    NV_LOG(LogDebug, "%s", unchanged);
    load.model = current;
  } else {
    MalwareModelSpec spec = MalwareModelSpec::For(names, action);
    spec.userBlocklist = wanted.userBlocklist;
    spec.enabled = wanted.detection;
    spec.userListsRequired = true;
    spec.expectedArtifactsHash = hash;
    spec.current = current;
    FileClassifier::LoadModel(load.model, response, spec, contents);
    load.reloaded = true;
    // A bad artifact must not switch protection off: the model in use stays, and its
    // signatures with it; the response holds the failure.
    if (!load.model && wanted.detection && current) {
      load.model = current;
      load.reloaded = false;
    }
  }
  if (wanted.detection && !load.model) load.status = StatusCode::AnInvalidFileClassificationModelWasEncountered;
  if (!wanted.detection) load.model.reset();
  return load;
}

// Loads the signatures of the models that detect; the key stays empty after a failure.
void LoadScoringSignatures(const ArtifactMap& artifacts, const FileScore::ModelSettings& production,
                           const FileScore::ModelSettings& diagnostic, Value::Map& response,
                           YaraRuleSetKey& key, StatusCode& status) {
  key = YaraRuleSetKey{};
  std::vector<SignatureArtifact> found;
  std::string message;
  status = StatusCode::Success;
  struct Wanted {
    bool on;
    const MalwareModelNames& names;
    const char* missing;
  };
  for (const Wanted& w : {Wanted{production.detection, MalwareModelNames::Production(),
                                 "Production malware signatures not found"},
                          Wanted{diagnostic.detection, MalwareModelNames::Diagnostic(),
                                 "Diagnostic malware signatures not found"}}) {
    if (!w.on) continue;
    const auto artifact = artifacts.find(w.names.signatures);
    if (artifact == artifacts.end()) {
      status = StatusCode::NotFound;
      message = w.missing;
      break;
    }
    found.push_back(SignatureArtifact{artifact->second, w.names.ruleSet});
  }
  if (status == StatusCode::Success && !found.empty()) {
    status = YaraLib::LoadRules(found, "file", key, message);
    if (status != StatusCode::Success) key = YaraRuleSetKey{};
  }
  for (const auto& [on, action] : {std::pair{production.detection, PolicyAction::ConfigureMalware},
                                   std::pair{diagnostic.detection,
                                             PolicyAction::ConfigureDiagnosticMalware}}) {
    if (!on) {
      PolicyResponse::SetActionStatus(response, action, "Malware detection/prevention is disabled",
                                      PolicyResponseStatus::Success);
    } else if (status == StatusCode::Success) {
      PolicyResponse::SetActionStatus(response, action, "Successfully loaded malware model",
                                      PolicyResponseStatus::Success);
    } else {
      PolicyResponse::SetActionFailure(response, action,
                                       message + "; missing or invalid malware artifacts");
    }
  }
}

StatusCode ConfigureFromPolicy(const std::shared_ptr<const PolicySection>& section,
                               const ArtifactMap& artifacts, Value::Map& response) {
  return FileScore::Configure(dynamic_cast<const PolicyFileScore*>(section.get()), artifacts,
                              response);
}

StatusCode ValidateScoringArtifacts(const ArtifactContents& contents, std::string& message) {
  return FileScore::ValidateArtifacts(contents, message);
}

StatusCode ValidateUserScoringArtifacts(const ArtifactContents& contents, std::string& message) {
  return FileScore::ValidateUserArtifacts(contents, message);
}

intptr_t DiagnosticAlertThreadEntry(void*) {
  FileScore::DiagnosticAlertThreadMain();
  return 0;
}

}  // namespace

namespace FileScore {

const char* Name() { return "fileScore"; }

void SetCapturePort(std::shared_ptr<CapturePort> port) {
  Parts().capture = port ? std::move(port) : std::make_shared<SourcesCapture>();
}

StatusCode Start() {
  State& state = GetState();
  ComponentParts& parts = Parts();
  if (Cron::Get() == nullptr && Cron::Create() != StatusCode::Success) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
  }
  if (Cron::Get() == nullptr) {
    Stop();
    return StatusCode::UnexpectedFailure;
  }
  StatusCode status = Cron::Get()->AddJob(&PurgeWrites, &state.stopping, 1);
  if (status != StatusCode::Success) {
    Stop();
    return status;
  }
  {
    WriteLocked locked(state.inFlightLock);
    state.inFlightPaths.clear();
    state.classifyQueue.Reset();
  }
  {
    WriteLocked locked(state.lock);
    state.stopping.store(false);
    parts.started = true;
    if (YaraLib::Get() == nullptr) {
      YaraLib::Create();
      const StatusCode initialised = YaraLib::Initialize();
      if (initialised != StatusCode::Success) NV_TRACE_SET(initialised);
    }
    WriteSuppressionCache::Global().Reset(&FileScoreCache::Global());
    Value::Map scratch;
    status = CheckDeadlockGuardOf(parts.capture->Disabled(), scratch);
    if (status == StatusCode::Success) {
      NV_LOG(LogInfo, "Running %zu async malware classify threads", size_t{1});
      if (parts.classifyThread.GetState() != Thread::Created) parts.classifyThread.Reset();
      status = parts.classifyThread.Start(&EventsThreadMain, &state);
    }
    if (status == StatusCode::Success) {
      state.diagnosticAlerts.Reset();
      if (parts.diagnosticThread.GetState() != Thread::Created) parts.diagnosticThread.Reset();
      parts.diagnosticThread.Start(&DiagnosticAlertThreadEntry, nullptr);
      NV_LOG(LogDebug, "Starting the Quarantine Manager");
      status = QuarantineManager::Create();
      if (status == StatusCode::Success) parts.quarantineOwned = true;
    }
  }
  if (status == StatusCode::Success) {
    status = PolicyConfig::RegisterConfigurationCallback(Name(), &ConfigureFromPolicy);
  }
  if (status == StatusCode::Success) {
    Artifacts::RegisterGlobalArtifactValidator(&ValidateScoringArtifacts);
    Artifacts::RegisterUserArtifactValidator(&ValidateUserScoringArtifacts);
    return StatusCode::Success;
  }
  Stop();
  return status;
}

void Stop() {
  ComponentParts& parts = Parts();
  State& state = GetState();
  state.stopping.store(true);
  {
    WriteLocked locked(state.lock);
    if (parts.captureOn) {
      NV_LOG(LogInfo, "Stopping fanotify capture");
      parts.capture->Stop();
      parts.captureOn = false;
    }
  }
  // The service may have stopped its cron first; the threads must still be joined.
  if (Cron* cron = Cron::Get()) {
    cron->RemoveJob(&PurgeWrites);
  } else {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
  }
  {
    WriteLocked locked(state.inFlightLock);
    state.inFlightPaths.clear();
    state.classifyQueue.Shutdown(true);
  }
  if (parts.classifyThread.GetState() == Thread::Running ||
      parts.classifyThread.GetState() == Thread::Finished) {
    parts.classifyThread.Join();
  }
  parts.classifyThread.Reset();
  state.diagnosticAlerts.Shutdown(true);
  if (parts.diagnosticThread.GetState() == Thread::Running ||
      parts.diagnosticThread.GetState() == Thread::Finished) {
    parts.diagnosticThread.Join();
  }
  parts.diagnosticThread.Reset();
  if (parts.quarantineOwned) {
    QuarantineManager::Destroy();
    parts.quarantineOwned = false;
  }
  parts.started = false;
}

void DiagnosticAlertThreadMain() {
  State& state = GetState();
  std::shared_ptr<Value::Map> document;
  while (state.diagnosticAlerts.WaitPop(document)) {
    Alerts::EnrichAndSend(document);
    document.reset();
  }
}

StatusCode CheckDeadlockGuardOf(bool disabled, Value::Map& response) {
  if (!disabled) return StatusCode::Success;
  PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureDiagnosticMalware,
                                   "Disabled due to potential system deadlock");
  PolicyResponse::SetActionFailure(response, PolicyAction::ConfigureMalware,
                                   "Disabled due to potential system deadlock");
  return StatusCode::InvalidState;
}

void ReportProtectionStatus(StatusCode status, PolicyAction action,
                            const ModelSettings* settings, Value::Map& response) {
  const char* text = nullptr;
  if (status == StatusCode::Success) {
    if (settings == nullptr) {
      text = "Successfully enabled malware protection";
    } else if (!settings->detection) {
      text = "Successfully disabled malware protection";
    } else if (settings->prevention) {
      text = "Successfully enabled malware prevention";
    } else {
      text = "Successfully enabled malware detection";
    }
  } else if (settings == nullptr) {
    text = "Failed to configure malware protection";
  } else if (settings->detection) {
    text = "Failed to enable malware protection";
  } else {
    text = "Failed to disable malware protection";
  }
  PolicyResponse::SetActionFromError(response, action, text, status);
}

StatusCode Configure(const PolicyFileScore* section, const ArtifactMap& artifacts,
                     Value::Map& response) {
  State& state = GetState();
  ComponentParts& parts = Parts();
  const ArtifactContents contents = ContentsOf(artifacts);
  const std::string productionHash =
      Artifacts::ComputeArtifactsHash(contents, Artifacts::ProductionModelIdentifiers());
  const std::string diagnosticHash =
      Artifacts::ComputeArtifactsHash(contents, Artifacts::DiagnosticModelIdentifiers());
  if (section == nullptr) {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    ReportProtectionStatus(StatusCode::InvalidParameter, PolicyAction::ConfigureMalware, nullptr,
                           response);
    ReportProtectionStatus(StatusCode::InvalidParameter, PolicyAction::ConfigureDiagnosticMalware,
                           nullptr, response);
    return StatusCode::Success;
  }
  const ModelSettings production = ProductionSettingsOf(*section);
  const ModelSettings diagnostic = DiagnosticSettingsOf(*section);
  ModelLoad productionLoad;
  ModelLoad diagnosticLoad;
  {
    ReadLocked locked(state.lock);
    productionLoad = LoadScoringModel(
        MalwareModelNames::Production(), PolicyAction::ConfigureMalware, production,
        state.production, state.productionModel, productionHash, contents, response,
        "Production file score configuration and artifacts have not changed, using cached model");
    ModelSettings diagnosticWanted = diagnostic;
    diagnosticWanted.userBlocklist = false;
    diagnosticLoad = LoadScoringModel(
        MalwareModelNames::Diagnostic(), PolicyAction::ConfigureDiagnosticMalware,
        diagnosticWanted, state.diagnostic, state.diagnosticModel, diagnosticHash, contents,
        response,
        "Diagnostic file score configuration and artifacts have not changed, using cached model");
  }
  RestoreExceptedFiles();
  WriteLocked locked(state.lock);
  const bool formerCapture =
      state.production.detection ? state.production.detection : state.diagnostic.detection;
  const bool newCapture = production.detection || diagnostic.detection;
  state.onWriteScan = section->onWriteScan;
  const std::shared_ptr<Value::Map> zivededi = section->AppliedEndpointCopy();
  for (ModelLoad* load : {&productionLoad, &diagnosticLoad}) {
    if (load->model && load->reloaded && zivededi) load->model->documents = zivededi;
  }
  state.productionModel = productionLoad.model;
  state.diagnosticModel = diagnosticLoad.model;
  StoreSettings(state, production, diagnostic);
  StatusCode productionStatus = productionLoad.status;
  StatusCode diagnosticStatus = diagnosticLoad.status;
  if (productionLoad.reloaded || diagnosticLoad.reloaded) {
    WriteSuppressionCache::Global().Reset(&FileScoreCache::Global());
    StatusCode signatures = StatusCode::Success;
    LoadScoringSignatures(artifacts, production, diagnostic, response, state.signatureKey,
                          signatures);
    if (production.detection && productionStatus == StatusCode::Success) {
      productionStatus = signatures;
    }
    if (diagnostic.detection && diagnosticStatus == StatusCode::Success) {
      diagnosticStatus = signatures;
    }
  }
  StatusCode captureStatus = CheckDeadlockGuardOf(parts.capture->Disabled(), response);
  if (captureStatus == StatusCode::Success) {
    if (newCapture == formerCapture && newCapture == parts.captureOn) {
      NV_LOG(LogInfo, "New and former malware statuses are the same; not modifying callbacks");
    } else if (newCapture) {
      NV_LOG(LogInfo, "Starting fanotify capture");
      captureStatus = parts.capture->Start();
      if (captureStatus == StatusCode::Success) {
        parts.captureOn = true;
        WriteSuppressionCache::Global().Reset(&FileScoreCache::Global());
      } else {
        if (parts.capture->Disabled()) {
          captureStatus = StatusCode::InvalidState;
          NV_LOG(LogError, "fanotify has been disabled.");
        }
        parts.capture->Stop();
        NV_LOG(LogError, "Failed to enable malware callbacks");
      }
    } else {
      NV_LOG(LogInfo, "Stopping fanotify capture");
      parts.capture->Stop();
      parts.captureOn = false;
    }
  }
  if (production.detection && productionStatus == StatusCode::Success) {
    productionStatus = captureStatus;
  }
  if (diagnostic.detection && diagnosticStatus == StatusCode::Success) {
    diagnosticStatus = captureStatus;
  }
  SetHashSettings(HashSettings{section->alertMd5, section->alertSha1});
  EventSettings events = GetEventSettings();
  if (section->maxFileSizeBytes >= kSmallestMaximumFileSize &&
      section->maxFileSizeBytes <= kLargestMaximumFileSize) {
    events.maxFileSize = section->maxFileSizeBytes;
  }
  SetEventSettings(events);
  NV_LOG(LogDebug, "File on write scan enabled: %s", section->onWriteScan ? "true" : "false");
  ReportProtectionStatus(productionStatus, PolicyAction::ConfigureMalware, &production, response);
  ReportProtectionStatus(diagnosticStatus, PolicyAction::ConfigureDiagnosticMalware, &diagnostic,
                         response);
  return StatusCode::Success;
}

StatusCode ValidateArtifacts(const ArtifactContents& contents, std::string& message) {
  MalwareModelSpec spec = MalwareModelSpec::For(MalwareModelNames::Production(),
                                                PolicyAction::ConfigureMalware);
  spec.ruleSetName = "filescore-test-load";
  spec.enabled = true;
  spec.userBlocklist = false;
  spec.userListsRequired = false;
  std::shared_ptr<MalwareModel> scratch;
  Value::Map response;
  FileClassifier::LoadModel(scratch, response, spec, contents);
  if (!scratch) {
    message = "Unable to verify malware artifacts";
    return StatusCode::AnInvalidFileClassificationModelWasEncountered;
  }
  return StatusCode::Success;
}

StatusCode ValidateUserArtifacts(const ArtifactContents& contents, std::string& message) {
  if (contents.count(kUserExceptionListArtifact) != 0) return StatusCode::Success;
  message = "User exceptionlist not found";
  NV_TRACE_SET(StatusCode::NotFound);
  return StatusCode::NotFound;
}

}  // namespace FileScore
