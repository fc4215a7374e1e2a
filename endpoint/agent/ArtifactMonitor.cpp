#include <sys/stat.h>

#include <chrono>

#include "ArtifactManager.h"
#include "File.h"
#include "InstallPaths.h"
#include "Log.h"
#include "ParsedPolicy.h"
#include "PolicyConfig.h"
#include "PolicyWords.h"
#include "TraceStatus.h"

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

ArtifactManager::InstalledSnapshot ArtifactManager::CheckSnapshot(
    const std::string& expectedVersion) {
  InstalledSnapshot out;
  std::shared_ptr<ArtifactSet> installed;
  if (GetSet(installed, kGlobalArtifacts) != StatusCode::Success) return out;
  const bool loads = ValidateInstalled(installed);
  ReadLocked hold(installed->lock);
  out.version = installed->manifestVersion;
  out.snapshot = installed->snapshot;
  out.type = installed->manifestType;
  out.valid = loads && (expectedVersion == "latest" || installed->snapshot == expectedVersion);
  return out;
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
    // A stop set meanwhile ends the next wait at once.
    if (!MonitorCycle(slept, addOffset, retrySoon)) return;
  }
}

bool ArtifactManager::MonitorCycle(uint32_t slept, bool& addOffset, bool& retrySoon) {
  ArtifactSourceConfig source(kGlobalArtifacts);
  if (sourceConfig(kGlobalArtifacts, source) != StatusCode::Success) return true;
  const MonitorPolicyView policy = monitorPolicy();
  const RolloutPolicyView rolloutView = rolloutPolicy();
  const bool eligible = rollout->CheckEligibility(rolloutView, GetManifestType());
  InstalledSnapshot installed = CheckSnapshot(source.manifestVersion);

  if (source.interval == 0) return true;
  if (installed.valid) {
    // The next cycle sleeps the new interval first; an invalid installation is repaired now.
    if (source.interval != slept) return true;
    if (!policy.updatesAllowed) {
      NV_LOG(LogDebug, "Not checking for artifacts update, advanced policy restriction");
      return true;
    }
  } else if (!policy.updatesAllowed) {
    NV_LOG(LogWarning,
           "Installed global artifacts are invalid but artifact updates are policy-restricted; "
           "skipping update");
    return true;
  }

  if (monitorStop_.IsStopped()) return false;
  if (PolicyConfig::AcquireApplyLock(false) != StatusCode::Success) return true;
  useCloudManifestApi = eligible;
  if (!eligible) {
    addOffset = StagedRollout::RevertToStable(*this, source.publicKey);
    if (addOffset) rollout->counters.Clear();
  }
  PolicyConfig::ReleaseApplyLock();

  NV_LOG(LogDebug, "Checking if new global artifacts manifest is available and valid");
  bool switched = false, checked = false, newAvailable = false;
  const StatusCode assigned = AssignManifestType(switched, checked, newAvailable);
  if (assigned != StatusCode::Success) NV_TRACE_SET(assigned);
  KeepManifestTypeBooks(source.publicKey, addOffset, retrySoon);

  NV_LOG(LogDebug, "Checking if installed global artifacts are valid");
  installed = CheckSnapshot(source.manifestVersion);
  NV_LOG(LogInfo, "Global artifacts status:");
  NV_LOG(LogInfo, "  Successfully checked for manifest: %s", PolicyWords::TrueFalse(checked));
  NV_LOG(LogInfo, "  New manifest available:            %s, type: %s",
         PolicyWords::TrueFalse(newAvailable), GetManifestType().c_str());
  NV_LOG(LogInfo, "  Installed artifacts are valid:     %s, version: %s, snapshot: %s, type: %s",
         PolicyWords::TrueFalse(installed.valid), installed.version.c_str(),
         installed.snapshot.c_str(), installed.type.c_str());

  bool updated = false;
  bool reapply = addOffset;
  if (checked && (newAvailable || !installed.valid)) {
    const Attempt attempt = AttemptGlobalUpdate(source, policy, switched, eligible, retrySoon);
    if (attempt == Attempt::kEnded) return true;
    updated = attempt == Attempt::kUpdated;
    reapply = reapply || updated;
  }

  bool upToDate = updated || (!newAvailable && installed.valid);
  // A pinned snapshot that is installed stays current whatever the server says.
  if (source.manifestVersion == "latest") upToDate = upToDate && checked;
  if (rolloutView.diagnosticsEnabled && upToDate != PolicyConfig::GlobalArtifactsUpToDate()) {
    reapply = true;
  }
  NV_LOG(LogInfo, "Global artifacts %s up to date with the latest published artifacts",
         upToDate ? "are" : "are not");
  PolicyConfig::SetGlobalArtifactsUpToDate(upToDate);
  if (GetManifestType() != "stable") PolicyConfig::SetGlobalArtifactsUpToDate(true);
  if (upToDate) {
    const std::string stable = ArtifactSet(kGlobalArtifacts, "stable").installDirectory;
    struct stat info {};
    if (stat(stable.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      SaveUpdateAge(stable, source.manifestVersion);
    }
  }

  if (reapply) {
    if (updated) {
      NV_LOG(LogInfo, "Reapplying current policy after global artifact update");
    } else {
      NV_LOG(LogInfo, "Reapplying current policy because global update status changed");
    }
    PolicyConfig::RequestReapply();
  }
  return true;
}

ArtifactManager::Attempt ArtifactManager::AttemptGlobalUpdate(const ArtifactSourceConfig& source,
                                                              const MonitorPolicyView& snapshot,
                                                              bool switched, bool eligible,
                                                              bool& retrySoon) {
  if (PolicyConfig::AcquireApplyLock(false) != StatusCode::Success) return Attempt::kEnded;
  const MonitorPolicyView now = monitorPolicy();
  if (now.policyVersion != snapshot.policyVersion || now.policyId != snapshot.policyId) {
    NV_LOG(LogDebug, "Policy has just changed, skipping global artifacts update");
    PolicyConfig::ReleaseApplyLock();
    return Attempt::kEnded;
  }
  NV_LOG(LogInfo, "Downloading new global artifacts manifest");
  Buffer manifest, signature;
  std::string etag;
  bool updated = false;
  if (DownloadManifest(manifest, signature, etag) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to download new manifest, type %s", GetManifestType().c_str());
  } else {
    NV_LOG(LogInfo, "Processing newly downloaded global artifacts manifest");
    StagedRollout::CandidateVerdict verdict = StagedRollout::CandidateVerdict::kProcess;
    if (retrySoon) {
      verdict = rollout->CheckCandidate(
          std::string(reinterpret_cast<const char*>(manifest.GetData()), manifest.GetSize()),
          MonitorCandidatePath());
      if (verdict == StagedRollout::CandidateVerdict::kSkip) retrySoon = false;
    }
    if (verdict == StagedRollout::CandidateVerdict::kProcess) {
      if (ProcessManifest(manifest, signature, etag, source.publicKey, source.manifestVersion,
                          kGlobalArtifacts) == StatusCode::Success) {
        updated = true;
      } else {
        NV_LOG(LogError, "Failed to process new manifest with etag: %s", etag.c_str());
        // The same manifest is not fetched again until the server's ETag changes.
        SetGlobalEtag(etag, true);
      }
    }
  }
  if (!updated && switched) {
    // A type the cloud just assigned that cannot be used is not tried again this cycle.
    NV_LOG(LogInfo, "Failed to switch artifacts manifest type to %s", GetManifestType().c_str());
    useCloudManifestApi = false;
    StagedRollout::RevertToStable(*this, source.publicKey);
    PolicyConfig::ReleaseApplyLock();
    return Attempt::kEnded;
  }
  // Only hosts taking part in the roll-out report to its health service.
  if (eligible) rollout->BeginApplying();
  PolicyConfig::ReleaseApplyLock();
  return updated ? Attempt::kUpdated : Attempt::kFailed;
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
