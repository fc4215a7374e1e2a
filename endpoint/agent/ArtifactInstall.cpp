#include <sys/stat.h>

#include <ctime>
#include <utility>

#include "ArtifactManager.h"
#include "File.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "TraceStatus.h"

namespace {

bool InstallPathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::string WithoutSlash(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
}

}  // namespace

StatusCode ArtifactManager::MoveTree(const std::string& from, const std::string& to) {
  return File::Move(WithoutSlash(from), WithoutSlash(to), true);
}

StatusCode ArtifactManager::MoveArtifactFiles(const std::shared_ptr<ArtifactSet>& set,
                                              const std::string& destination) {
  WriteLocked hold(set->lock);
  if (set->currentDirectory == destination) return StatusCode::Success;
  if (InstallPathExists(destination)) {
    bool removed = false;
    for (int attempt = 0; attempt < 5 && !removed; ++attempt) {
      removed = PlatformFile::RemoveTree(WithoutSlash(destination)) == StatusCode::Success;
      if (!removed && stop_->Wait(retryPauseMs) == WaitEvent::Stopped) break;
    }
    if (!removed) {
      NV_LOG(LogInfo, "Failed to remove existing destination directory: %s", destination.c_str());
    }
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (MoveTree(set->currentDirectory, destination) == StatusCode::Success) {
      set->currentDirectory = destination;
      for (auto& [identifier, artifact] : set->artifacts) {
        WriteLocked artifactHold(artifact->lock);
        artifact->directory = destination;
      }
      return StatusCode::Success;
    }
    if (stop_->Wait(retryPauseMs) == WaitEvent::Stopped) break;
  }
  NV_LOG(LogInfo, "Failed to move artifact files from %s to %s", set->currentDirectory.c_str(),
         destination.c_str());
  return StatusCode::FailedToCopyAFile;
}

void ArtifactManager::DeleteArtifactDirectory(const std::shared_ptr<ArtifactSet>& set) {
  StatusCode status = StatusCode::Success;
  std::string directory;
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      ReadLocked hold(set->lock);
      directory = set->currentDirectory;
    }
    if (directory.empty() || !InstallPathExists(directory)) return;
    status = PlatformFile::RemoveTree(WithoutSlash(directory));
    if (status == StatusCode::Success) return;
    if (stop_->Wait(retryPauseMs) == WaitEvent::Stopped) break;
  }
  NV_LOG(LogInfo, "Failed to delete artifact directory: %s", directory.c_str());
  NV_TRACE_SET(status);
}

StatusCode ArtifactManager::Install(const std::shared_ptr<ArtifactSet>& set) {
  if (!set) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::shared_ptr<ArtifactSet> current;
  if (GetSet(current, set->kind) != StatusCode::Success) current.reset();
  bool backedUp = false;
  if (current && current->manifestType == set->manifestType) {
    if (ValidateInstalled(current)) {
      NV_LOG(LogInfo, "Backing up current artifacts to %s", current->backupDirectory.c_str());
      const StatusCode status = MoveArtifactFiles(current, current->backupDirectory);
      if (status != StatusCode::Success) {
        NV_LOG(LogError, "%s", "Failed to backup current artifacts");
        return status;
      }
      backedUp = true;
    } else {
      DeleteArtifactDirectory(current);
    }
  }
  NV_LOG(LogInfo, "Attempting to install new artifacts to %s", set->installDirectory.c_str());
  const StatusCode moved = MoveArtifactFiles(set, set->installDirectory);
  if (moved != StatusCode::Success) {
    NV_LOG(LogError, "Failed to install new artifacts");
    DeleteArtifactDirectory(set);
    if (current) {
      if (MoveArtifactFiles(current, current->installDirectory) != StatusCode::Success) {
        NV_LOG(LogError, "Failed to restore old artifacts");
        return StatusCode::FailedToInstallEndpointArtifacts;
      }
      NV_LOG(LogInfo, "Successfully restored old artifacts");
    }
    // The new set is not in place: success here would be reported as an installation.
    return moved;
  }
  NV_LOG(LogInfo, "New artifacts installed successfully at %s", set->installDirectory.c_str());
  if (current) {
    if (backedUp) DeleteArtifactDirectory(current);
    if (current->manifestType != "stable" && set->manifestType == "stable") {
      DeleteArtifactDirectory(current);
    }
  }
  WriteLocked hold(lock_);
  sets_[set->kind] = set;
  return StatusCode::Success;
}

void ArtifactManager::RecoverInterruptedInstalls() {
  const std::pair<int32_t, const char*> variants[] = {
      {kGlobalArtifacts, "stable"}, {kGlobalArtifacts, "staged"}, {kUserArtifacts, "user"}};
  for (const auto& [kind, type] : variants) {
    const ArtifactSet probe(kind, type);
    const std::string install = WithoutSlash(probe.installDirectory);
    const std::string backup = WithoutSlash(probe.backupDirectory);
    if (!InstallPathExists(backup)) continue;
    // The install move is one rename: a manifest in place means it finished and only the
    // backup's removal was cut short.
    if (!InstallPathExists(probe.backupDirectory + "manifest.json") ||
        InstallPathExists(probe.installDirectory + "manifest.json")) {
      if (PlatformFile::RemoveTree(backup) != StatusCode::Success) {
        NV_LOG(LogInfo, "Failed to delete artifact directory: %s", backup.c_str());
      }
      continue;
    }
    NV_LOG(LogInfo, "Restoring artifacts of an interrupted installation from %s", backup.c_str());
    if (InstallPathExists(install)) PlatformFile::RemoveTree(install);
    if (MoveTree(backup, install) != StatusCode::Success) {
      NV_LOG(LogError, "Failed to restore old artifacts");
    }
  }
}

StatusCode ArtifactManager::InitializeDefaults(const std::string& publicKey) {
  auto set = std::make_shared<ArtifactSet>(kGlobalArtifacts, "stable");
  std::string message = "Failed to initialize default artifacts";
  {
    WriteLocked hold(lock_);
    outcome_.succeeded = false;
  }
  StatusCode status = LoadInstalled(set, publicKey);
  bool succeeded = false;
  if (status != StatusCode::Success) {
    message = "Failed to initialize already installed artifacts";
  } else if ((status = Install(set)) != StatusCode::Success) {
    message = "Failed to move artifacts to permanent location";
  } else {
    message = "Successfully initialized default artifacts";
    succeeded = true;
  }
  std::string version;
  {
    ReadLocked hold(set->lock);
    version = set->manifestVersion;
  }
  RecordOutcome(succeeded, message, version);
  return status;
}

std::string ArtifactManager::SaveUpdateAge(const std::string& directory,
                                           const std::string& snapshot) {
  std::string age = snapshot;
  if (snapshot == "latest") {
    age = KDSUtilities::FormatTimestamp(static_cast<int64_t>(time(nullptr)), 0).substr(0, 10);
    NV_LOG(LogDebug, "Global artifacts update age %s", age.c_str());
  }
  const std::string path = directory + "manifest.age";
  if (InstallPathExists(path)) File::Remove(path);
  if (File::WriteFile(path, age.data(), age.size()) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to save global artifacts update age %s to %s", age.c_str(),
           path.c_str());
  }
  return age;
}
