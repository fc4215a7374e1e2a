#include <sys/stat.h>

#include "ArtifactIdentifiers.h"
#include "ArtifactManager.h"
#include "InstallPaths.h"
#include "Log.h"

StatusCode ArtifactManager::FindArtifact(const std::string& identifier, Buffer& out) {
  const bool required = Artifacts::IsRequired(identifier);
  std::shared_ptr<Artifact> artifact;
  bool chosen = false;
  {
    ReadLocked hold(lock_);
    for (const auto& [kind, set] : sets_) {
      if (!set) continue;
      ReadLocked setHold(set->lock);
      const auto found = set->artifacts.find(identifier);
      if (found == set->artifacts.end() && required) continue;
      if (found != set->artifacts.end()) artifact = found->second;
      chosen = true;
      break;
    }
  }
  if (!chosen) return StatusCode::NotFound;
  if (!artifact) {
    if (required) return StatusCode::NotFound;
    const StatusCode status = Artifacts::InitMemoryArtifact(identifier, artifact);
    if (status != StatusCode::Success) return status;
  }
  return artifact->Read(out);
}

StatusCode ArtifactManager::CheckAvailability(std::string& manifestVersion,
                                              ArtifactContents& contents, int32_t kind,
                                              std::string& manifestType) {
  std::shared_ptr<ArtifactSet> set;
  StatusCode status = GetSet(set, kind);
  if (status != StatusCode::Success) return status;
  {
    ReadLocked hold(set->lock);
    manifestVersion = set->manifestVersion;
    manifestType = set->manifestType;
  }
  std::vector<std::string> identifiers;
  Artifacts::ListIdentifiers(kind, identifiers);
  ArtifactContents collected;
  status = StatusCode::Success;
  for (const std::string& identifier : identifiers) {
    Buffer content;
    const StatusCode found = FindArtifact(identifier, content);
    if (found == StatusCode::Success) {
      NV_LOG(LogDebug, "Artifact %s is available", identifier.c_str());
      collected.emplace(identifier, std::move(content));
    } else {
      NV_LOG(LogDebug, "Artifact %s is unavailable", identifier.c_str());
      status = found;
    }
  }
  contents = std::move(collected);
  return status;
}

bool ArtifactManager::ValidateInstalled(const std::shared_ptr<ArtifactSet>& set) {
  ReadLocked hold(set->lock);
  if (set->kind == kGlobalArtifacts) {
    auto fresh = std::make_shared<ArtifactSet>(set->kind, set->manifestType);
    fresh->installDirectory = set->currentDirectory;
    if (LoadFromDisk(fresh, set->verifiedKey, true) != StatusCode::Success) {
      NV_TRACE_SET(StatusCode::NotInitialized);
      return false;
    }
    if (fresh->manifestVersion != set->manifestVersion) {
      NV_LOG(LogInfo, "Manifest on disk do not match loaded, version (%s != %s) ",
             fresh->manifestVersion.c_str(), set->manifestVersion.c_str());
      return false;
    }
    if (fresh->schemaVersion != set->schemaVersion) {
      NV_LOG(LogInfo, "Manifest on disk do not match loaded, schema version (%s != %s) ",
             fresh->schemaVersion.c_str(), set->schemaVersion.c_str());
      return false;
    }
  }
  for (const auto& [identifier, artifact] : set->artifacts) {
    bool loaded = false;
    {
      ReadLocked artifactHold(artifact->lock);
      loaded = artifact->loaded;
    }
    if (!loaded || artifact->ValidateFile() != StatusCode::Success) {
      NV_LOG(LogError, "Artifact failed validation: %s", identifier.c_str());
      return false;
    }
  }
  return true;
}

bool ArtifactManager::HaveValidInstalledGlobalArtifacts(const std::string& publicKey) {
  // Building a set makes the folders it names; the install command asks before it knows
  // whether the package is taken at all.
  struct stat info {};
  const std::string manifest =
      InstallLib::StateDirectoryPath() + "artifacts/global-artifacts/manifest.json";
  if (::stat(manifest.c_str(), &info) != 0) return false;
  auto set = std::make_shared<ArtifactSet>(kGlobalArtifacts, "stable");
  if (LoadInstalled(set, publicKey) != StatusCode::Success) return false;
  return ValidateInstalled(set);
}
