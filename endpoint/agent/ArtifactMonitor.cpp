#include <chrono>

#include "ArtifactManager.h"
#include "File.h"
#include "InstallPaths.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"

namespace {

constexpr uint64_t kMinimumCheckSeconds = 300;
constexpr uint64_t kLongestWaitMs = 4294967295ull;
constexpr int64_t kSecondsPerHour = 3600;

std::string MonitorCandidatePath() {
  return InstallLib::GetStateDirectory() + "unstable_candidate_manifest.json";
}

}  // namespace

uint64_t ArtifactManager::MonitorSleepMs(uint64_t seconds) const {
  if (seconds == 0) {
    NV_LOG(LogInfo, "Manifest download interval set to 0, disabling new manifest checks");
    return kLongestWaitMs;
  }
  if (seconds < kMinimumCheckSeconds && !InQaMode()) {
    NV_LOG(LogInfo, "Manifest Config download interval was too low %d sec, applying %d sec",
           static_cast<int>(seconds), static_cast<int>(kMinimumCheckSeconds));
    seconds = kMinimumCheckSeconds;
  }
  NV_LOG(LogDebug, "Artifacts manifest monitor thread sleeping for %llu seconds",
         static_cast<unsigned long long>(seconds));
  return seconds > kLongestWaitMs / 1000 ? kLongestWaitMs : seconds * 1000;
}

void ArtifactManager::KeepManifestTypeBooks(const std::string& publicKey, bool& addOffset,
                                            bool& retrySoon) {
  if (GetManifestType() != "stable") {
    retrySoon = true;
    return;
  }
  if (addOffset) {
    retrySoon = false;
    return;
  }
  if (!retrySoon) return;
  // The previous cycle ran a staged type and the cloud has now assigned "stable".
  StagedRollout::RevertToStable(*this, publicKey);
  rollout->counters.Clear();
  rollout->Abort("cloud");
  addOffset = true;
  retrySoon = false;
}

void ArtifactManager::MonitorLoop() {
  NV_LOG(LogDebug, "Starting manifest monitor thread");
  const int64_t started = realTimeNs() / 1000000000;
  const uint64_t startOffset =
      static_cast<uint64_t>((started % kSecondsPerHour + kSecondsPerHour) % kSecondsPerHour);
  bool addOffset = false;
  bool retrySoon = false;
  for (;;) {
    ArtifactSourceConfig source(kGlobalArtifacts);
    if (!policyParsed() || sourceConfig(kGlobalArtifacts, source) != StatusCode::Success) {
      if (monitorWait(1000) == WaitEvent::Stopped) return;
      lastCheckNs_ = realTimeNs();
      continue;
    }
    const uint32_t slept = source.interval;
    const uint64_t length = retrySoon ? kMinimumCheckSeconds
                                      : uint64_t{slept} + (addOffset ? startOffset : 0);
    addOffset = false;
    if (monitorWait(MonitorSleepMs(length)) == WaitEvent::Stopped) return;
    lastCheckNs_ = realTimeNs();
    NV_LOG(LogDebug, "Artifacts manifest monitor thread waking up");
    if (sourceConfig(kGlobalArtifacts, source) != StatusCode::Success) continue;
    if (source.interval == 0) continue;
    std::shared_ptr<ArtifactSet> installed;
    const bool valid = GetSet(installed, kGlobalArtifacts) == StatusCode::Success &&
                       ValidateInstalled(installed) &&
                       (source.manifestVersion == "latest" ||
                        installed->GetSnapshot() == source.manifestVersion);
    // A changed interval is slept first; an invalid installation is repaired at once.
    if (valid && source.interval != slept) continue;
    if (monitorStop_.IsStopped()) return;
    std::string before;
    if (installed) {
      ReadLocked hold(installed->lock);
      before = installed->manifestVersion + "/" + installed->etag;
    }
    if (PolicyConfig::AcquireApplyLock(false) != StatusCode::Success) continue;
    const bool eligible = rollout->CheckEligibility(rolloutPolicy(), GetManifestType());
    useCloudManifestApi = eligible;
    if (!eligible && StagedRollout::RevertToStable(*this, source.publicKey)) {
      addOffset = true;
      rollout->counters.Clear();
      PolicyConfig::RequestReapply();
    }
    GlobalUpdateSteps steps;
    steps.assigned = [&] { KeepManifestTypeBooks(source.publicKey, addOffset, retrySoon); };
    steps.admit = [&](const Buffer& manifest) {
      if (!retrySoon) return StagedRollout::CandidateVerdict::kProcess;
      const StagedRollout::CandidateVerdict verdict = rollout->CheckCandidate(
          std::string(reinterpret_cast<const char*>(manifest.GetData()), manifest.GetSize()),
          MonitorCandidatePath());
      if (verdict == StagedRollout::CandidateVerdict::kSkip) retrySoon = false;
      return verdict;
    };
    GlobalUpdate update;
    const StatusCode status =
        UpdateGlobalSet(source.publicKey, source.manifestVersion, eligible, update, steps);
    if ((status != StatusCode::Success || update.skipped) && update.switched) {
      // A type the cloud just assigned that cannot be used is not tried again this cycle.
      NV_LOG(LogInfo, "Failed to switch artifacts manifest type to %s",
             GetManifestType().c_str());
      useCloudManifestApi = false;
      StagedRollout::RevertToStable(*this, source.publicKey);
    } else if (eligible && update.downloadAttempted) {
      rollout->BeginApplying();
    }
    PolicyConfig::ReleaseApplyLock();
    if (status != StatusCode::Success) NV_TRACE_SET(status);
    std::shared_ptr<ArtifactSet> now;
    std::string after;
    if (GetSet(now, kGlobalArtifacts) == StatusCode::Success) {
      ReadLocked hold(now->lock);
      after = now->manifestVersion + "/" + now->etag;
    }
    // While a staged type is in use the host counts as up to date.
    const bool upToDate = GetManifestType() != "stable" ||
                          (status == StatusCode::Success && !update.skipped &&
                           GlobalArtifactsUpToDate());
    const bool flagChanged = PolicyConfig::SetGlobalArtifactsUpToDate(upToDate) != upToDate;
    if (after != before || flagChanged) PolicyConfig::RequestReapply();
  }
}

StatusCode ArtifactManager::StartMonitor() {
  std::lock_guard<std::mutex> hold(monitorMutex_);
  if (monitor_.joinable()) return StatusCode::Success;
  const bool locked = PolicyConfig::AcquireApplyLock(false) == StatusCode::Success;
  RecoverInterruptedInstalls();
  if (locked) PolicyConfig::ReleaseApplyLock();
  rollout->TestCandidate(ArtifactSet(kGlobalArtifacts, "staged").installDirectory,
                         MonitorCandidatePath());
  monitorStop_.Reset();
  monitor_ = std::thread([this] { MonitorLoop(); });
  return StatusCode::Success;
}

void ArtifactManager::StopMonitor() {
  std::lock_guard<std::mutex> hold(monitorMutex_);
  monitorStop_.SignalStop();
  stop_->SignalStop();
  if (monitor_.joinable()) monitor_.join();
  stop_->Reset();
}

ArtifactManager::CheckTime ArtifactManager::TriggerUpdateCheck(uint32_t waitMs) {
  monitorStop_.Signal();
  WaitEvent pause;
  pause.Wait(waitMs);
  const int64_t ns = lastCheckNs_.load();
  return {ns / 1000000000, static_cast<uint64_t>(ns % 1000000000)};
}

void ArtifactManager::CleanupStaged() {
  ArtifactSet staged(kGlobalArtifacts, "staged");
  WriteLocked hold(staged.lock);
  PlatformFile::RemoveTree(staged.installDirectory);
}
