#include "ArtifactSet.h"

#include <sys/stat.h>

#include "File.h"
#include "Hash.h"
#include "InstallPaths.h"
#include "Log.h"
#include "TraceStatus.h"

namespace {

constexpr const char* kEmptyArtifactList = R"({"entries":[]})";

std::string EnsureArtifactsFolder(const std::string& base) {
  const std::string path = base + "artifacts/";
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) NV_TRACE_SET(StatusCode::IoError);
  return path;
}

}  // namespace

StatusCode Artifact::Read(Buffer& out) {
  ReadLocked hold(lock);
  if (!entry) NV_RETURN_TRACED(StatusCode::InvalidState);
  Buffer encoded;
  StatusCode status =
      File::ReadFileRaw(directory + entry->identifier, encoded, entry->encodedSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (encoded.GetSize() != entry->encodedSize) NV_RETURN_TRACED(StatusCode::DataSizeIncorrect);
  Buffer decoded;
  status = Artifacts::DecodeInPlace(*entry, encoded, decoded);
  if (status != StatusCode::Success) return status;
  out = std::move(decoded);
  return StatusCode::Success;
}

StatusCode Artifact::ValidateFile() {
  std::shared_ptr<const ArtifactManifestEntry> held;
  std::string path;
  {
    ReadLocked hold(lock);
    held = entry;
    path = directory + (entry ? entry->identifier : std::string());
  }
  if (!held) NV_RETURN_TRACED(StatusCode::InvalidState);
  Buffer bytes;
  const StatusCode status = File::ReadFileRaw(path, bytes, held->encodedSize);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return Artifacts::CheckEncoded(*held, bytes);
}

std::string Artifact::GetFilePath() {
  ReadLocked hold(lock);
  return entry ? directory + entry->identifier : std::string();
}

StatusCode MemoryArtifact::Read(Buffer& out) {
  ReadLocked hold(lock);
  if (!content) NV_RETURN_TRACED(StatusCode::InvalidState);
  out = *content;
  return StatusCode::Success;
}

ArtifactSet::ArtifactSet(int32_t setKind, const std::string& type)
    : manifestType(type), kind(setKind) {
  std::string base, stem;
  if (setKind == 1 && type == "stable") {
    base = Artifacts::StateArtifactsDirectory();
    stem = "global-artifacts";
  } else if (setKind == 1) {
    base = Artifacts::CacheArtifactsDirectory();
    stem = "staged-global-artifacts";
  } else if (setKind == 2) {
    base = Artifacts::CacheArtifactsDirectory();
    stem = "user-artifacts";
  } else {
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
    return;
  }
  installDirectory = base + stem + "/";
  backupDirectory = base + "backup-" + stem + "/";
  temporaryDirectory = base + "tmp-" + stem + "/";
}

std::string ArtifactSet::GetSnapshot() const {
  ReadLocked hold(lock);
  return snapshot;
}

namespace Artifacts {

std::string StateArtifactsDirectory() { return EnsureArtifactsFolder(InstallLib::GetStateDirectory()); }

std::string CacheArtifactsDirectory() { return EnsureArtifactsFolder(InstallLib::GetCacheDirectory()); }

StatusCode InitMemoryArtifact(const std::string& identifier, std::shared_ptr<Artifact>& out) {
  if (identifier.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const std::string text = kEmptyArtifactList;
  DigestSet digests;
  const StatusCode status =
      Hash::ComputeDigests(text.data(), text.size(), digests, false, false, true);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  auto entry = std::make_shared<ArtifactManifestEntry>();
  entry->identifier = identifier;
  entry->decodedSha256 = entry->encodedSha256 = digests.sha256;
  entry->decodedSize = entry->encodedSize = text.size();
  entry->compression = kCompressionNone;
  entry->encryption = kEncryptionNone;
  auto artifact = std::make_shared<MemoryArtifact>();
  {
    WriteLocked hold(artifact->lock);
    artifact->entry = entry;
    artifact->content = std::make_shared<Buffer>(text);
    artifact->loaded = true;
  }
  NV_LOG(LogInfo, "Memory artifact %s successfully initialized", identifier.c_str());
  out = artifact;
  return StatusCode::Success;
}

}  // namespace Artifacts
