#include "ArtifactManager.h"

#include <sys/stat.h>

#include <chrono>

#include "AgentGlobals.h"
#include "File.h"
#include "LastGlobalUpdate.h"
#include "Log.h"
#include "TraceStatus.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyConfigState.h"
#include "System.h"

ArtifactManager::ArtifactManager() {
  sourceConfig = [](int32_t kind, ArtifactSourceConfig& out) {
    return PolicyConfig::GetParsedPolicy().GetArtifactSourceConfig(kind, out);
  };
  policyParsed = [] { return PolicyConfig::GetParsedPolicy().IsParsed(); };
  monitorPolicy = [] {
    const ParsedPolicy& parsed = PolicyConfig::GetParsedPolicy();
    ReadLocked hold(parsed.lock);
    MonitorPolicyView view;
    view.updatesAllowed = parsed.cloudFeatures[0].load();
    view.policyVersion = parsed.policyVersion;
    view.policyId = parsed.id;
    return view;
  };
  monitorWait = [this](uint64_t ms) {
    return monitorStop_.Wait(static_cast<uint32_t>(std::min<uint64_t>(ms, 4294967295ull)));
  };
  rollout = std::make_shared<StagedRollout>(std::make_shared<UnpostedHealthPort>());
  rollout->takePolicyFailure = [] {
    return PolicyConfig::State().policyApplicationFailed.exchange(false);
  };
  rollout->uptime = [](uint64_t& seconds) {
    return System::GetUptimeSeconds(seconds) == StatusCode::Success;
  };
  rolloutPolicy = [this] {
    const ParsedPolicy& parsed = PolicyConfig::GetParsedPolicy();
    ReadLocked hold(parsed.lock);
    RolloutPolicyView view;
    view.stagedFeatureGranted = parsed.cloudFeatures[4].load();
    view.telemetryRestricted = parsed.IsTelemetryRestricted();
    view.diagnosticsEnabled = parsed.diagnosticEnabled;
    view.channel = parsed.globalArtifactSource.channel;
    view.customized = parsed.globalArtifactSource.customized;
    if (InQaMode() &&
        parsed.document.GetAtPath("inputs[0].policy.linux.advanced.qa."
                                  "staged_artifacts_rollout_allow_manifest_config_override",
                                  view.qaOverride) != StatusCode::Success) {
      view.qaOverride = false;
    }
    return view;
  };
  cloudApiRequest = [this] {
    CloudApiRequest request;
    request.baseUrl = cloudManifestApiUrl;
    const ParsedPolicy& parsed = PolicyConfig::GetParsedPolicy();
    {
      ReadLocked hold(parsed.lock);
      if (!parsed.globalArtifactSource.channel.empty()) {
        request.channel = parsed.globalArtifactSource.channel;
      }
      const std::string qa = "inputs[0].policy.linux.advanced.qa.staged_artifacts_rollout_api_";
      const bool qaActive = InQaMode();
      std::string text;
      if (qaActive && parsed.document.GetAtPath(qa + "url", text) == StatusCode::Success &&
          !text.empty()) {
        request.baseUrl = text;
      }
      if (qaActive &&
          parsed.document.GetAtPath(qa + "tls_certificate", text) == StatusCode::Success) {
        request.extraCaPem = text;
      }
    }
    request.clusterId = AppliedPolicyState::Get().clusterUuid;
    request.agentId = AgentGlobals::Instance().AgentId.Get();
    return request;
  };
  realTimeNs = [] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  };
  monotonicMs = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
}

ArtifactManager::~ArtifactManager() { StopMonitor(); }

StatusCode ArtifactManager::GetSet(std::shared_ptr<ArtifactSet>& out, int32_t kind) {
  ReadLocked hold(lock_);
  const auto found = sets_.find(kind);
  if (found == sets_.end() || !found->second) NV_RETURN_TRACED(StatusCode::NotFound);
  out = found->second;
  return StatusCode::Success;
}

void ArtifactManager::SetGlobalEtag(const std::string& etag, bool refused) {
  std::shared_ptr<ArtifactSet> set;
  if (GetSet(set, kGlobalArtifacts) != StatusCode::Success) return;
  WriteLocked hold(set->lock);
  set->etag = etag;
  set->etagRefused = refused;
}

ArtifactManager::Outcome ArtifactManager::LastOutcome() {
  ReadLocked hold(lock_);
  return outcome_;
}

void ArtifactManager::RecordOutcome(bool succeeded, const std::string& message,
                                    const std::string& version) {
  WriteLocked hold(lock_);
  outcome_ = {succeeded, message, version};
}

StatusCode ArtifactManager::CheckAvailability(std::string& manifestVersion, ArtifactMap& artifacts,
                                              int32_t kind, std::string& manifestType) {
  ArtifactContents contents;
  std::string version, type;
  std::shared_ptr<ArtifactSet> set;
  StatusCode status = GetSet(set, kind);
  if (status != StatusCode::Success) return status;
  status = CheckAvailability(version, contents, kind, type);
  manifestVersion = version;
  manifestType = type;
  artifacts.clear();
  for (const auto& [identifier, content] : contents) {
    artifacts[identifier].assign(reinterpret_cast<const char*>(content.GetData()),
                                 content.GetSize());
  }
  return status;
}

bool ArtifactManager::HasGlobalSet() {
  std::shared_ptr<ArtifactSet> set;
  ReadLocked hold(lock_);
  return sets_.count(kGlobalArtifacts) != 0;
}

StatusCode ArtifactManager::InitializeFromManifest(const std::string& manifestJson) {
  auto set = std::make_shared<ArtifactSet>(kUserArtifacts, "user");
  StatusCode status = InitializeFromManifest(set, manifestJson);
  if (status == StatusCode::Success) status = Install(set);
  return status;
}

StatusCode ArtifactManager::RemoveUserSet(bool& existed) {
  std::shared_ptr<ArtifactSet> set;
  {
    WriteLocked hold(lock_);
    const auto found = sets_.find(kUserArtifacts);
    existed = found != sets_.end();
    if (existed) {
      set = found->second;
      sets_.erase(found);
    }
  }
  ArtifactSet probe(kUserArtifacts, "user");
  struct stat info {};
  if (lstat(probe.installDirectory.c_str(), &info) != 0) return StatusCode::Success;
  const StatusCode status = PlatformFile::RemoveTree(probe.installDirectory);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode ArtifactManager::UpdateGlobalSet(const std::string& publicKey,
                                            const std::string& manifestVersion) {
  // A valid installed set under the server's ETag needs no download.
  if (HasGlobalSet()) {
    bool checked = false, newAvailable = false;
    if (CheckForNewManifest(checked, newAvailable) == StatusCode::Success && checked &&
        !newAvailable && HasGlobalSet()) {
      return StatusCode::Success;
    }
  }
  Buffer manifest, signature;
  std::string etag;
  StatusCode status = DownloadManifest(manifest, signature, etag);
  if (status != StatusCode::Success) return status;
  status = ProcessManifest(manifest, signature, etag, publicKey, manifestVersion,
                           kGlobalArtifacts);
  if (status != StatusCode::Success) SetGlobalEtag(etag, true);
  return status;
}

std::string ArtifactManager::GetSnapshot() {
  std::shared_ptr<ArtifactSet> set;
  if (GetSet(set, kGlobalArtifacts) != StatusCode::Success) return std::string();
  return set->GetSnapshot();
}

std::string ArtifactManager::GetManifestType() {
  ReadLocked hold(lock_);
  return manifestType_;
}

void ArtifactManager::SetManifestType(const std::string& type) {
  WriteLocked hold(lock_);
  manifestType_ = type;
}

void ArtifactManager::GetCloudManifestLocation(std::string& baseUrl, std::string& path) {
  ReadLocked hold(lock_);
  baseUrl = cloudBaseUrl_;
  path = cloudPath_;
}

StatusCode ArtifactManager::FindArtifact(const std::string& name, std::string& content) {
  Buffer buffer;
  const StatusCode status = FindArtifact(name, buffer);
  if (status != StatusCode::Success) return status;
  content.assign(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize());
  return StatusCode::Success;
}
