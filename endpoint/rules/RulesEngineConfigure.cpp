#include <string>

#include "Hash.h"
#include "Log.h"
#include "RulesEngine.h"
#include "TraceStatus.h"
#include "Value.h"

namespace RulesEngine {

namespace {

enum EntryIndex { kDiagnosticEntry = 0, kProductionEntry = 1 };

const std::string* FindArtifact(const ArtifactMap& artifacts, const char* name) {
  const auto found = artifacts.find(name);
  return found == artifacts.end() ? nullptr : &found->second;
}

StatusCode Digest(const std::string& content, std::string& hex) {
  std::shared_ptr<Hash> hash = Hash::Create(Hash::Sha256);
  if (!hash) return StatusCode::UnexpectedFailure;
  if (const StatusCode status = hash->Update(content.data(), content.size());
      status != StatusCode::Success) {
    return status;
  }
  return hash->FinalHex(hex);
}

// Whether the artifact of an enabled kind is there with content other than the saved one.
bool ArtifactChanged(const ArtifactMap& artifacts, const char* name, int32_t mode,
                     const std::string& savedDigest) {
  const std::string* content = FindArtifact(artifacts, name);
  if (content == nullptr || mode == 0) return false;
  std::string digest;
  if (Digest(*content, digest) != StatusCode::Success) return false;
  return digest != savedDigest;
}

}  // namespace

bool Engine::ConfigurationChanged(const RulesEngineConfig& config, const ArtifactMap& artifacts) {
  ReadLocked locked(lock_);
  if (saved_.entries[kDiagnosticEntry].status != PolicyResponseStatus::Success ||
      saved_.entries[kProductionEntry].status != PolicyResponseStatus::Success) {
    NV_LOG(LogDebug, "Last rules engine configuration was not successful, continuing");
    return true;
  }
  if (!config.SameSettings(saved_.config)) {
    NV_LOG(LogDebug, "Rules engine configuration has changed, continuing");
    return true;
  }
  if (ArtifactChanged(artifacts, kDiagnosticArtifact, config.diagnosticMode,
                      saved_.digests[kDiagnosticEntry])) {
    NV_LOG(LogDebug, "Rules engine diagnostic artifact has changed, continuing");
    return true;
  }
  if (ArtifactChanged(artifacts, kProductionArtifact, config.productionMode,
                      saved_.digests[kProductionEntry])) {
    NV_LOG(LogDebug, "Rules engine production artifact has changed, continuing");
    return true;
  }
  NV_LOG(LogDebug,
         "Rules engine configuration and artifact have not changed, not continuing configuration");
  return false;
}

StatusCode Engine::Configure(const RulesEngineConfig* config, const ArtifactMap& artifacts,
                             Value::Map& response) {
  std::string mainMessage = "Successfully configured rules engine";
  ResponseEntry entries[2] = {
      {PolicyAction::ConfigureDiagnosticMaliciousBehavior, PolicyResponseStatus::Success, {}},
      {PolicyAction::ConfigureMaliciousBehavior, PolicyResponseStatus::Success, {}}};
  StatusCode status = StatusCode::Success;
  bool failureText = false;

  if (config == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    status = StatusCode::InvalidParameter;
  } else if (!config->enabled) {
    StatusCode stopped = StatusCode::Success;
    if (thread_.GetState() != Thread::Created) stopped = Stop();
    if (stopped != StatusCode::Success) {
      mainMessage = "Failed to stop rules engine";
      failureText = true;
      status = StatusCode::InvalidState;
    } else {
      CreateEnvironment();
      mainMessage = "Rules engine is stopped";
    }
  } else {
    SetSavedFlags(config->reputationService, config->sampleCollection);
    std::shared_ptr<const Value::Map> statusCopy;
    if (config->endpointStatus) {
      auto copy = std::make_shared<Value::Map>();
      copy->CopyFrom(*config->endpointStatus);
      statusCopy = std::move(copy);
    }
    {
      WriteLocked locked(lock_);
      currentStatus_ = statusCopy;
      for (auto& [kind, set] : ruleSets_)
        for (auto& [id, rule] : set) rule->endpointStatus = statusCopy;
    }
    if (!ConfigurationChanged(*config, artifacts)) {
      ReadLocked locked(lock_);
      entries[kDiagnosticEntry] = saved_.entries[kDiagnosticEntry];
      entries[kProductionEntry] = saved_.entries[kProductionEntry];
    } else {
      {
        WriteLocked locked(lock_);
        saved_.entries[kDiagnosticEntry].status = PolicyResponseStatus::Failure;
        saved_.entries[kProductionEntry].status = PolicyResponseStatus::Failure;
      }
      CreateEnvironment();
      bool diagnosticLoaded = false;
      bool start = true;
      ResponseEntry& diagnostic = entries[kDiagnosticEntry];
      ResponseEntry& production = entries[kProductionEntry];
      if (config->diagnosticMode != 0) {
        if (const std::string* content = FindArtifact(artifacts, kDiagnosticArtifact)) {
          status = LoadRules(*content, Diagnostic, config->diagnosticMode, diagnostic);
          diagnosticLoaded = status == StatusCode::Success;
          if (!diagnosticLoaded) start = false;
        } else {
          diagnostic.message = "Diagnostic rules requested, but artifact not present";
          diagnostic.status = PolicyResponseStatus::Failure;
          NV_LOG(LogError, "%s", diagnostic.message.c_str());
        }
      } else {
        diagnostic.message = "Diagnostic rules not enabled";
      }
      if (start && config->productionMode != 0) {
        if (const std::string* content = FindArtifact(artifacts, kProductionArtifact)) {
          status = LoadRules(*content, Production, config->productionMode, production);
          if (status != StatusCode::Success) start = false;
        } else {
          production.message = "Production rules requested, but artifact not present";
          production.status = PolicyResponseStatus::Failure;
          NV_LOG(LogError, "%s", production.message.c_str());
          start = diagnosticLoaded;
        }
      } else if (start) {
        production.message = "Rules not enabled";
        start = diagnosticLoaded;
      }
      if (start && thread_.GetState() == Thread::Created) {
        status = StartWorker(mainMessage);
        failureText = status != StatusCode::Success;
      }
    }
  }

  if (config != nullptr) {
    std::string digests[2];
    bool digested = true;
    const char* names[2] = {kDiagnosticArtifact, kProductionArtifact};
    for (int i = 0; i < 2; ++i) {
      if (const std::string* content = FindArtifact(artifacts, names[i])) {
        if (Digest(*content, digests[i]) != StatusCode::Success) digested = false;
      }
    }
    if (!digested) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    } else {
      WriteLocked locked(lock_);
      saved_.config = *config;
      saved_.config.endpointStatus = nullptr;
      for (int i = 0; i < 2; ++i) {
        saved_.entries[i].status = entries[i].status;
        saved_.entries[i].message = entries[i].message;
        saved_.digests[i] = digests[i];
      }
    }
  }

  if (status != StatusCode::Success && !failureText)
    mainMessage = "Failed to configure rules engine";
  for (ResponseEntry& entry : entries) {
    if (entry.message.empty()) entry.message = mainMessage;
    if (status != StatusCode::Success) entry.status = PolicyResponseStatus::Failure;
    PolicyResponse::SetActionStatus(response, entry.action, entry.message, entry.status);
  }
  return StatusCode::Success;
}

}  // namespace RulesEngine
