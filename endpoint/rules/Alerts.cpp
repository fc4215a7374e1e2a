#include "Alerts.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "CloudLookup.h"
#include "Cron.h"
#include "DelayedEnrichment.h"
#include "Log.h"
#include "PolicyAlerts.h"
#include "PolicyConfig.h"
#include "PolicyResponse.h"
#include "TraceStatus.h"
#include "Value.h"
#include "YaraLib.h"

namespace {

constexpr const char* kProductionArtifact = "production-malware-signature-v1-linux";
constexpr const char* kDiagnosticArtifact = "diagnostic-malware-signature-v1-linux";

std::atomic<bool> gValidatorRegistered{false};

StatusCode PolicyCallback(const std::shared_ptr<const PolicySection>& section,
                          const ArtifactMap& artifacts, Value::Map& response) {
  const auto* alerts = dynamic_cast<const PolicyAlerts*>(section.get());
  if (alerts == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const AlertsConfig config = AlertsConfig::From(*alerts);
  ArtifactContents contents;
  for (const auto& [name, content] : artifacts) contents.emplace(name, Buffer(content));
  return Alerts::OnConfiguration(&config, contents, response);
}

StatusCode CheckSignatureArtifacts(const ArtifactContents& candidate, std::string& error) {
  const StatusCode status = Alerts::ValidateGlobalArtifacts(candidate);
  if (status != StatusCode::Success) error = "malware signatures do not load";
  return status;
}

MemoryScanRulesConfig FromRequest(const YaraLoadingRequest& request) {
  MemoryScanRulesConfig config;
  config.enabled = request.enabled;
  config.artifactName = request.artifactName;
  config.ruleSetName = request.ruleSetId;
  config.scanContext = request.kind;
  config.policyAction = static_cast<int32_t>(request.action);
  return config;
}

void Report(Value::Map& response, const MemoryScanRulesConfig& config, StatusCode status,
            const std::string& error) {
  const auto action = static_cast<PolicyAction>(config.policyAction);
  if (!config.enabled) {
    PolicyResponse::SetActionStatus(response, action,
                                    "No enabled features require memory scanning rules",
                                    PolicyResponseStatus::Success);
  } else if (status != StatusCode::Success) {
    PolicyResponse::SetActionFailure(response, action,
                                     error + "; missing or invalid malware artifacts");
  } else {
    PolicyResponse::SetActionStatus(response, action, "Successfully loaded memory scan rules",
                                    PolicyResponseStatus::Success);
  }
}

// Adds the kind's artifact to the combined inputs and loads it alone, whose status is not
// used; false when the artifact is missing.
bool LoadKind(const MemoryScanRulesConfig& config, const ArtifactContents& artifacts,
              std::vector<SignatureArtifact>& inputs, YaraRuleSetKey& key) {
  const auto found = artifacts.find(config.artifactName);
  if (found == artifacts.end()) return false;
  const Buffer& content = found->second;
  inputs.push_back({std::string_view(reinterpret_cast<const char*>(content.GetData()),
                                     content.GetSize()),
                    config.ruleSetName});
  std::string ignored;
  YaraLib::LoadRules({inputs.back()}, config.scanContext, key, ignored);
  return true;
}

// Unloads the sets of dropped whose identifiers none of kept has, each once.
void UnloadUnlisted(std::initializer_list<const YaraRuleSetKey*> dropped,
                    std::initializer_list<const YaraRuleSetKey*> kept) {
  std::vector<std::string> done;
  for (const YaraRuleSetKey* key : dropped) {
    const std::string& identifier = key->identifier;
    if (identifier.empty()) continue;
    bool listed = std::find(done.begin(), done.end(), identifier) != done.end();
    for (const YaraRuleSetKey* other : kept) listed = listed || other->identifier == identifier;
    if (listed) continue;
    YaraLib::UnloadRules(identifier);
    done.push_back(identifier);
  }
}

}  // namespace

MemoryScanRulesConfig MemoryScanRulesConfig::Production(bool enabled) {
  MemoryScanRulesConfig config;
  config.enabled = enabled;
  config.artifactName = kProductionArtifact;
  config.ruleSetName = "memoryscan-production";
  return config;
}

MemoryScanRulesConfig MemoryScanRulesConfig::Diagnostic(bool enabled) {
  MemoryScanRulesConfig config;
  config.enabled = enabled;
  config.artifactName = kDiagnosticArtifact;
  config.ruleSetName = "memoryscan-diagnostic";
  return config;
}

AlertsConfig AlertsConfig::From(const PolicyAlerts& section) {
  AlertsConfig config;
  config.production = FromRequest(section.productionYara);
  config.diagnostic = FromRequest(section.diagnosticYara);
  config.md5 = section.alertMd5;
  config.sha1 = section.alertSha1;
  return config;
}

namespace Alerts {

StatusCode Configure(Value::Map& response, YaraRuleSetKey& production,
                     YaraRuleSetKey& diagnostic, YaraRuleSetKey& combined, const MemoryScanRulesConfig& productionConfig,
                     const MemoryScanRulesConfig& diagnosticConfig, const ArtifactContents& artifacts) {
  std::string error;
  StatusCode status = StatusCode::Success;
  std::vector<SignatureArtifact> sources;
  bool failed = false;
  if (productionConfig.enabled) {
    if (productionConfig.scanContext.empty()) {
      status = StatusCode::InvalidParameter;
      failed = true;
    } else if (!LoadKind(productionConfig, artifacts, sources, production)) {
      error = "Production malware signatures not found";
      status = StatusCode::NotFound;
      failed = true;
    }
  }
  if (!failed && diagnosticConfig.enabled) {
    if (diagnosticConfig.scanContext.empty()) {
      status = StatusCode::InvalidParameter;
      failed = true;
    } else if (!LoadKind(diagnosticConfig, artifacts, sources, diagnostic)) {
      error = "Diagnostic malware signatures not found";
    }
  }
  if (!failed) {
    if (!sources.empty()) {
      status = YaraLib::LoadRules(sources, productionConfig.scanContext, combined, error);
      if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
    } else {
      status = StatusCode::Success;
    }
  }
  Report(response, productionConfig, status, error);
  Report(response, diagnosticConfig, status, error);
  return status;
}

StatusCode OnConfiguration(const AlertsConfig* config, const ArtifactContents& artifacts,
                           Value::Map& response) {
  if (config == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  YaraRuleSetKey production;
  YaraRuleSetKey diagnostic;
  YaraRuleSetKey combined;
  const StatusCode status = Configure(response, production, diagnostic, combined,
                                      config->production, config->diagnostic, artifacts);
  MemoryScanRuleState& state = MemoryScanRuleState::Global();
  WriteLocked locked(state.lock);
  // A set that is no longer published is unloaded, so a changed key leaves nothing behind.
  if (status != StatusCode::Success) {
    UnloadUnlisted({&production, &diagnostic, &combined},
                   {&state.production, &state.diagnostic, &state.combined});
    NV_RETURN_TRACED(status);
  }
  UnloadUnlisted({&state.production, &state.diagnostic, &state.combined},
                 {&production, &diagnostic, &combined});
  state.productionEnabled = config->production.enabled;
  state.diagnosticEnabled = config->diagnostic.enabled;
  state.md5.store(config->md5);
  state.sha1.store(config->sha1);
  state.combined = std::move(combined);
  state.production = std::move(production);
  state.diagnostic = std::move(diagnostic);
  return StatusCode::Success;
}

StatusCode ValidateGlobalArtifacts(const ArtifactContents& candidate) {
  bool enabled = false;
  {
    MemoryScanRuleState& state = MemoryScanRuleState::Global();
    ReadLocked locked(state.lock);
    enabled = state.productionEnabled;
  }
  MemoryScanRulesConfig production = MemoryScanRulesConfig::Production(enabled);
  production.ruleSetName = "memoryscan-test-load";
  Value::Map scratch;
  YaraRuleSetKey keys[3];
  const StatusCode status = Configure(scratch, keys[0], keys[1], keys[2], production,
                                      MemoryScanRulesConfig::Diagnostic(false), candidate);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  UnloadUnlisted({&keys[0], &keys[1], &keys[2]}, {});
  return status;
}

StatusCode Start() {
  Cron* cron = Cron::Get();
  if (cron == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    Stop();
    return StatusCode::UnexpectedFailure;
  }
  // The memory-scan rules load here, whichever protection component starts later.
  YaraLib::Create();
  StatusCode status = YaraLib::Initialize();
  if (status == StatusCode::Success) {
    status = PolicyConfig::RegisterConfigurationCallback("alerts", &PolicyCallback);
  }
  if (status == StatusCode::Success) {
    status = DelayedEnrichment::Restart(DelayedEnrichment::Global());
  }
  if (status == StatusCode::Success) {
    CloudLookup::State& lookup = CloudLookup::Global();
    cron->RemoveJobWithContext(&CloudLookup::ExpireResult, &lookup);
    status = cron->AddJob(&CloudLookup::ExpireResult, &lookup, 1);
    if (status == StatusCode::Success) lookup.stopping.store(0);
  }
  if (status == StatusCode::Success && !gValidatorRegistered.exchange(true)) {
    status = Artifacts::RegisterGlobalArtifactValidator(&CheckSignatureArtifacts);
    if (status != StatusCode::Success) gValidatorRegistered.store(false);
  }
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  return StatusCode::Success;
}

void Stop() {
  CloudLookup::State& lookup = CloudLookup::Global();
  lookup.stopping.store(1);
  DelayedEnrichment::Stop(DelayedEnrichment::Global());
  Cron* cron = Cron::Get();
  if (cron != nullptr) cron->RemoveJobWithContext(&CloudLookup::ExpireResult, &lookup);
  WriteLocked locked(lookup.lock);
  lookup.result.reset();
}

}  // namespace Alerts
