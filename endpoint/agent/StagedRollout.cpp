#include "StagedRollout.h"

#include <sys/stat.h>

#include "ArtifactManager.h"
#include "ArtifactSet.h"
#include "Buffer.h"
#include "File.h"
#include "Log.h"
#include "Value.h"

namespace {

constexpr uint64_t kRecentRebootSeconds = 1800;
constexpr uint64_t kCandidateFileLimit = 1073741824;
constexpr uint64_t kFailedPingsTolerated = 3;
constexpr const char* kConfigurationReason =
    "Zivededi not eligible for staged artifacts rollout because of policy configuration";

bool RolloutPathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// The "manifest_version" of a manifest text; false when it does not parse or has none.
bool ReadManifestVersion(const char* data, size_t size, std::string& version) {
  Value::Map manifest;
  if (manifest.ParseJsonBytes(data, size, false) != StatusCode::Success) {
    NV_LOG(LogError, "Unable to deserialize manifest");
    return false;
  }
  if (manifest.GetString("manifest_version", version) != StatusCode::Success) {
    NV_LOG(LogError, "Unable to get manifest version");
    return false;
  }
  return true;
}

}  // namespace

StagedRollout::StagedRollout(std::shared_ptr<RolloutHealthPort> port) : port_(std::move(port)) {}

bool StagedRollout::CheckEligibility(const RolloutPolicyView& policy,
                                     const std::string& appliedType) {
  const bool staged = appliedType != "stable";
  bool excluded = true;
  if (policy.qaOverride) {
    excluded = !policy.stagedFeatureGranted || policy.channel == "stable";
  } else if (policy.stagedFeatureGranted && policy.channel != "stable") {
    excluded = policy.customized;
  }
  if (policy.telemetryRestricted) {
    NV_LOG(LogDebug,
           "Zivededi not eligible for staged artifacts rollout because of restricted telemetry");
    NV_LOG(LogInfo, "Zivededi not eligible for staged artifacts rollout");
    return false;
  }

  std::string reason;
  if (!testedCandidate.empty() && !candidateReported) {
    if (port_->SendAbort(recentReboot ? "reboot" : "endpoint_restart")) {
      candidateReported = true;
    } else {
      reason = "Skipping staged artifacts rollout because unstable artifacts are not reported yet " +
               testedCandidate;
    }
  }
  if (reason.empty() && excluded) {
    if (staged) port_->SendAbort("policy_change");
    reason = kConfigurationReason;
  }
  if (reason.empty() && takePolicyFailure && takePolicyFailure()) {
    port_->SendAbort("policy_failure");
    reason = "Zivededi not eligible for staged artifacts rollout because of policy application "
             "failure";
  }
  if (reason.empty() && !policy.diagnosticsEnabled) {
    reason = "Zivededi not eligible for staged artifacts rollout because diagnostics are disabled";
  }
  if (!reason.empty()) {
    NV_LOG(LogDebug, "%s", reason.c_str());
    port_->SendPing(reason);
    NV_LOG(LogInfo, "Zivededi not eligible for staged artifacts rollout");
    return false;
  }

  if (port_->SendPing("")) {
    failedPings = 0;
    if (telemetryUnreachable && port_->SendAbort("telemetry_unreachable")) {
      telemetryUnreachable = false;
    }
    return true;
  }
  ++failedPings;
  if (staged) {
    if (failedPings <= kFailedPingsTolerated) return true;
    telemetryUnreachable = true;
    NV_LOG(LogDebug,
           "Zivededi not eligible for staged artifacts rollout because telemetry was unreachable");
  } else {
    NV_LOG(LogDebug,
           "Zivededi not eligible for staged artifacts rollout because telemetry is unreachable");
  }
  NV_LOG(LogInfo, "Zivededi not eligible for staged artifacts rollout");
  return false;
}

void StagedRollout::TestCandidate(const std::string& stagedFolder,
                                  const std::string& candidatePath) {
  std::string stagedDirectory = stagedFolder;
  while (stagedDirectory.size() > 1 && stagedDirectory.back() == '/') stagedDirectory.pop_back();
  const std::string installed = stagedDirectory + "/manifest.json";
  if (RolloutPathExists(installed)) {
    uint64_t seconds = 0;
    recentReboot = uptime && uptime(seconds) && seconds < kRecentRebootSeconds;
    if (File::Copy(installed, candidatePath, true) != StatusCode::Success) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    }
    if (PlatformFile::RemoveTree(stagedDirectory) != StatusCode::Success) {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    }
    NV_LOG(LogInfo, "staged artifacts rollout was interrupted");
  }
  if (!RolloutPathExists(candidatePath)) return;
  Buffer content;
  if (File::ReadFileRaw(candidatePath, content, kCandidateFileLimit) != StatusCode::Success) return;
  std::string version;
  if (!ReadManifestVersion(reinterpret_cast<const char*>(content.GetData()), content.GetSize(),
                           version)) {
    return;
  }
  testedCandidate = version;
  NV_LOG(LogInfo, "Candidate artifacts manifest %s won't be tested again", version.c_str());
}

StagedRollout::CandidateVerdict StagedRollout::CheckCandidate(const std::string& manifestJson,
                                                             const std::string& candidatePath) {
  if (testedCandidate.empty()) return CandidateVerdict::kProcess;
  NV_LOG(LogDebug, "Previously tested unstable manifest version: %s", testedCandidate.c_str());
  std::string version;
  if (!ReadManifestVersion(manifestJson.data(), manifestJson.size(), version)) {
    return CandidateVerdict::kUnusable;
  }
  if (version.empty()) {
    NV_LOG(LogError, "Empty manifest version");
    NV_LOG(LogDebug, "manifest: %s", manifestJson.c_str());
    return CandidateVerdict::kUnusable;
  }
  if (version == testedCandidate) {
    NV_LOG(LogInfo, "Skipping previously tested candidate global artifacts manifest %s",
           version.c_str());
    return CandidateVerdict::kSkip;
  }
  testedCandidate.clear();
  candidateReported = false;
  if (File::Remove(candidatePath) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
  }
  return CandidateVerdict::kProcess;
}

bool StagedRollout::RevertToStable(ArtifactManager& manager, const std::string& publicKey) {
  manager.SetManifestType("stable");
  std::shared_ptr<ArtifactSet> installed;
  if (manager.GetSet(installed, 1) != StatusCode::Success || !installed) return false;
  std::string type;
  {
    ReadLocked hold(installed->lock);
    type = installed->manifestType;
  }
  if (type == "stable") return false;
  manager.DeleteArtifactDirectory(installed);
  if (manager.InitializeDefaults(publicKey) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
  }
  NV_LOG(LogDebug, "Staged artifacts rollout, reverted to stable artifacts");
  return true;
}

void StagedRollout::BeginApplying() {
  counters.Clear();
  if (port_) port_->SendBegin("applying staged artifacts");
}

bool StagedRollout::Abort(const std::string& reason) { return port_ && port_->SendAbort(reason); }

void StagedRolloutCounters::Add(bool diagnostic, bool sent) {
  const int kind = diagnostic ? 1 : 0;
  std::lock_guard<std::mutex> hold(mutex_);
  if (sent) {
    ++sentInterval_[kind];
    ++sentTotal_[kind];
  } else {
    ++suppressedInterval_[kind];
    ++suppressedTotal_[kind];
  }
}

void StagedRolloutCounters::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (int kind = 0; kind < 2; ++kind) {
    sentInterval_[kind] = suppressedInterval_[kind] = sentTotal_[kind] = suppressedTotal_[kind] = 0;
  }
}

void StagedRolloutCounters::WriteStats(const std::string& appliedType, Value::Map& out) {
  out = Value::Map();
  if (appliedType == "stable") return;
  uint64_t sent[2], suppressed[2], sentTotal[2], suppressedTotal[2];
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (int kind = 0; kind < 2; ++kind) {
      sent[kind] = sentInterval_[kind];
      suppressed[kind] = suppressedInterval_[kind];
      sentTotal[kind] = sentTotal_[kind];
      suppressedTotal[kind] = suppressedTotal_[kind];
      sentInterval_[kind] = suppressedInterval_[kind] = 0;
    }
  }
  const char* names[2] = {"production", "diagnostic"};
  for (int kind = 0; kind < 2; ++kind) {
    Value::Map block;
    block.SetU64("sent_last_interval", sent[kind]);
    block.SetU64("sent_cumulative", sentTotal[kind]);
    block.SetU64("suppressed_last_interval", suppressed[kind]);
    block.SetU64("suppressed_cumulative", suppressedTotal[kind]);
    out.MoveMapIn(names[kind], block);
  }
}
