#include <sys/stat.h>

#include "ArtifactIdentifiers.h"
#include "ArtifactManager.h"
#include "File.h"
#include "LastGlobalUpdate.h"
#include "Log.h"
#include "TraceStatus.h"
#include "ManifestSignature.h"

namespace {

constexpr uint64_t kManifestFileLimit = 20971520;

bool PathIsDirectory(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

StatusCode WriteManifestFile(const std::string& path, const void* data, size_t size) {
  if (PathExists(path)) File::Remove(path);
  return File::WriteFile(path, data, size);
}

StatusCode ReadManifestVersions(ArtifactSet& set, const Buffer& manifest) {
  set.manifest = Value::Map();
  StatusCode status = set.manifest.ParseJsonBuffer(manifest, false);
  if (status == StatusCode::Success) status = set.manifest.GetString("manifest_version", set.manifestVersion);
  if (status == StatusCode::Success) status = set.manifest.GetString("schema_version", set.schemaVersion);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return status;
}

// Bytes outside 7-bit ASCII become '?'.
StatusCode ReadAsciiFile(const std::string& path, std::string& out) {
  Buffer bytes;
  const StatusCode status = File::ReadFileRaw(path, bytes, kManifestFileLimit);
  if (status != StatusCode::Success) return status;
  out.assign(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
  for (char& c : out) {
    if (static_cast<unsigned char>(c) > 0x7f) c = '?';
  }
  return StatusCode::Success;
}

// The stored ETag with the update age the set was last recorded with; the date is checked
// before it is recorded.
void RecordGlobalUpdateAge(const std::string& age) {
  struct tm parts {};
  if (age.size() != 10 || strptime(age.c_str(), "%Y-%m-%d", &parts) == nullptr) {
    NV_TRACE_SET(StatusCode::InvalidInput);
    return;
  }
  Cache::LastGlobalUpdate::Record(static_cast<int64_t>(timegm(&parts)));
}

// The date this program was built, YYYY-MM-DD.
std::string ProgramBuildDate() {
  static const char* const kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;  // "Mmm dd yyyy"
  int month = 1;
  for (int i = 0; i < 12; ++i) {
    if (std::string(kMonths + 3 * i, 3) == std::string(date, 3)) month = i + 1;
  }
  const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  char text[48];
  snprintf(text, sizeof text, "%.4s-%02d-%02d", date + 7, month, day);
  return text;
}

const char* CompressionWord(int32_t value) {
  return value == kCompressionNone ? "none" : value == kCompressionZlib ? "zlib" : "unknown";
}

const char* EncryptionWord(int32_t value) {
  return value == kEncryptionNone  ? "none"
         : value == kEncryptionRc4 ? "RC4-9b3e7d1a6f2c48e05d9a7c3b1e6f4d82"
                                   : "unknown";
}

}  // namespace

StatusCode ArtifactManager::ProcessManifest(const Buffer& manifest, const Buffer& signature,
                                            const std::string& etag,
                                            const std::string& publicKey,
                                            const std::string& snapshot, int32_t kind) {
  auto set = std::make_shared<ArtifactSet>(kind, GetManifestType());
  std::string message = "Failed to process manifest";
  NV_LOG(LogInfo, "Attempting to process downloaded artifacts manifest");
  StatusCode status = StatusCode::Success;
  if (manifest.GetSize() == 0 || signature.GetSize() == 0 || snapshot.empty()) {
    status = StatusCode::InvalidParameter;
    NV_TRACE_SET(status);
  }
  const std::string temporary = set->temporaryDirectory;
  if (status == StatusCode::Success && PathExists(temporary)) {
    status = PlatformFile::RemoveTree(temporary);
  }
  if (status == StatusCode::Success) {
    NV_LOG(LogInfo, "Creating %s", temporary.c_str());
    status = File::CreateDirectory(temporary, 0755);
  }
  if (status == StatusCode::Success) {
    WriteLocked hold(set->lock);
    status = Artifacts::VerifyManifestSignature(manifest, signature, publicKey, set->verifiedKey);
    if (status != StatusCode::Success) {
      NV_LOG(LogError, "Manifest signature verification failed");
    }
    if (status == StatusCode::Success) {
      status = WriteManifestFile(temporary + "manifest.json", manifest.GetData(), manifest.GetSize());
    }
    if (status == StatusCode::Success) {
      status = WriteManifestFile(temporary + "manifest.sig", signature.GetData(), signature.GetSize());
    }
    if (status == StatusCode::Success) {
      status = WriteManifestFile(temporary + "manifest.etag", etag.data(), etag.size());
    }
    if (status == StatusCode::Success) {
      status = WriteManifestFile(temporary + "manifest.snapshot", snapshot.data(), snapshot.size());
    }
    if (status == StatusCode::Success) status = ReadManifestVersions(*set, manifest);
    if (status == StatusCode::Success) {
      set->currentDirectory = temporary;
      set->etag = etag;
      set->snapshot = snapshot;
      set->updateAge = SaveUpdateAge(temporary, snapshot);
      NV_LOG(LogDebug, "Manifest version %s, schema version %s", set->manifestVersion.c_str(),
             set->schemaVersion.c_str());
    }
  }
  if (status == StatusCode::Success) status = ProcessArtifacts(set);
  bool succeeded = false;
  if (status != StatusCode::Success) {
    message = "Failed to initialize downloaded manifest";
  } else {
    status = Install(set);
    if (status == StatusCode::Success) {
      message = "Artifacts processed successfully";
      succeeded = true;
      if (kind == kGlobalArtifacts) RecordGlobalUpdateAge(set->updateAge);
    }
  }
  std::string version;
  {
    ReadLocked hold(set->lock);
    version = set->manifestVersion;
  }
  RecordOutcome(succeeded, message, version);
  NV_LOG(LogDebug, "%s", message.c_str());
  return status;
}

StatusCode ArtifactManager::InitializeFromManifest(const std::shared_ptr<ArtifactSet>& set,
                                                   const std::string& manifest) {
  std::string temporary;
  {
    ReadLocked hold(set->lock);
    temporary = set->temporaryDirectory;
  }
  if (manifest.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  for (int attempt = 0; attempt < 5 && PathExists(temporary); ++attempt) {
    if (PlatformFile::RemoveTree(temporary) == StatusCode::Success) break;
    if (stop_->Wait(retryPauseMs) == WaitEvent::Stopped) break;
  }
  if (PathExists(temporary)) {
    NV_LOG(LogInfo, "Failed to remove existing temp directory %s", temporary.c_str());
    return StatusCode::IoError;
  }
  {
    WriteLocked hold(set->lock);
    set->currentDirectory = temporary;
    NV_LOG(LogInfo, "Creating %s", temporary.c_str());
    StatusCode status = File::CreateDirectory(temporary, 0755);
    if (status == StatusCode::Success) {
      status = File::WriteFile(temporary + "manifest.json", manifest.data(), manifest.size());
    }
    if (status == StatusCode::Success) status = ReadManifestVersions(*set, Buffer(manifest));
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }
  return ProcessArtifacts(set);
}

StatusCode ArtifactManager::LoadFromDisk(const std::shared_ptr<ArtifactSet>& set,
                                         const std::string& publicKey, bool quiet) {
  std::string directory;
  {
    ReadLocked hold(set->lock);
    directory = set->installDirectory;
    NV_LOG(quiet ? LogDebug : LogInfo,
           "Attempting to process artifacts from disk, manifest type: %s",
           set->manifestType.c_str());
  }
  Buffer manifest, signature;
  StatusCode status = File::ReadFileRaw(directory + "manifest.json", manifest, kManifestFileLimit);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::string etag, snapshot, age, keyUsed;
  if (set->kind == kGlobalArtifacts) {
    status = File::ReadFileRaw(directory + "manifest.sig", signature, kManifestFileLimit);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (PathExists(directory + "manifest.etag")) ReadAsciiFile(directory + "manifest.etag", etag);
    if (PathExists(directory + "manifest.snapshot")) {
      ReadAsciiFile(directory + "manifest.snapshot", snapshot);
    }
    if (snapshot.empty()) snapshot = ProgramBuildDate();
    if (PathExists(directory + "manifest.age")) ReadAsciiFile(directory + "manifest.age", age);
    if (snapshot != "latest") age = snapshot;
    status = Artifacts::VerifyManifestSignature(manifest, signature, publicKey, keyUsed);
    if (status != StatusCode::Success) {
      NV_LOG(LogError, "%s", "Manifest signature verification failed");
      return status;
    }
  }
  WriteLocked hold(set->lock);
  status = ReadManifestVersions(*set, manifest);
  if (status != StatusCode::Success) return status;
  set->currentDirectory = directory;
  if (set->kind == kGlobalArtifacts) {
    set->verifiedKey = keyUsed;
    set->etag = etag;
    set->snapshot = snapshot;
    set->updateAge = age;
  }
  return StatusCode::Success;
}

StatusCode ArtifactManager::LoadInstalled(const std::shared_ptr<ArtifactSet>& set,
                                          const std::string& publicKey) {
  StatusCode status = LoadFromDisk(set, publicKey, false);
  if (status == StatusCode::Success) status = ProcessArtifacts(set);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::string age;
  {
    ReadLocked hold(set->lock);
    age = set->updateAge;
  }
  if (set->kind == kGlobalArtifacts) RecordGlobalUpdateAge(age);
  return StatusCode::Success;
}

StatusCode ArtifactManager::ProcessArtifacts(const std::shared_ptr<ArtifactSet>& set) {
  std::string directory, version, type;
  Value::Map listed;
  StatusCode status = StatusCode::Success;
  {
    ReadLocked hold(set->lock);
    directory = set->currentDirectory;
    version = set->manifestVersion;
    type = set->manifestType;
    if (!PathIsDirectory(directory)) {
      status = StatusCode::NotFound;
    } else {
      status = set->manifest.GetMap("artifacts", listed);
    }
  }
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  std::vector<std::string> identifiers;
  Artifacts::ListIdentifiers(set->kind, identifiers);
  for (size_t i = 0; status == StatusCode::Success && i < identifiers.size(); ++i) {
    const std::string& identifier = identifiers[i];
    const bool required = Artifacts::IsRequired(identifier);
    auto artifact = std::make_shared<Artifact>();
    if (!listed.Contains(identifier)) {
      if (!required) continue;
      NV_LOG(LogInfo, "Required identifier %s not found", identifier.c_str());
      status = StatusCode::NotFound;
      break;
    }
    const auto entry = Artifacts::ParseManifestEntry(identifier, listed);
    if (!entry) {
      if (required) {
        NV_LOG(LogError, "Failed to parse manifest entry for required artifact: %s",
               identifier.c_str());
      }
      status = StatusCode::NotFound;
      break;
    }
    NV_LOG(LogInfo, "Attempting to process artifact from manifest:");
    NV_LOG(LogInfo, "    Identifier:            %s", identifier.c_str());
    NV_LOG(LogDebug, "    Relative URL:          %s", entry->relativeUrl.c_str());
    NV_LOG(LogInfo, "    Decoded SHA256:        %s", entry->decodedSha256.c_str());
    NV_LOG(LogDebug, "    Decoded size:          %lu", static_cast<unsigned long>(entry->decodedSize));
    NV_LOG(LogInfo, "    Encoded SHA256:        %s", entry->encodedSha256.c_str());
    NV_LOG(LogDebug, "    Encoded size:          %lu", static_cast<unsigned long>(entry->encodedSize));
    NV_LOG(LogDebug, "    compression_algorithm: %s", CompressionWord(entry->compression));
    NV_LOG(LogDebug, "    encryption_algorithm:  %s", EncryptionWord(entry->encryption));
    const StatusCode initialized = InitializeArtifact(set, artifact, entry);
    if (initialized != StatusCode::Success) {
      const char* reason = StatusCode::GetName(initialized);
      if (required) {
        NV_LOG(LogError, "Failed to initialize artifact, identifier: %s, reason: %s",
               identifier.c_str(), reason);
        NV_LOG(LogError, "All artifacts are being rejected because %s is invalid",
               identifier.c_str());
        status = initialized;
        break;
      }
      NV_LOG(LogDebug, "Failed to initialize optional artifact, identifier: %s, reason: %s",
             identifier.c_str(), reason);
      NV_LOG(LogInfo, "Optional artifact %s is not available, ignoring it", identifier.c_str());
      continue;
    }
    WriteLocked hold(set->lock);
    set->artifacts[identifier] = artifact;
  }
  if (status == StatusCode::Success) {
    ArtifactContents contents;
    std::map<std::string, std::shared_ptr<Artifact>> held;
    {
      ReadLocked hold(set->lock);
      held = set->artifacts;
    }
    for (const auto& [identifier, artifact] : held) {
      Buffer content;
      status = artifact->Read(content);
      if (status != StatusCode::Success) {
        NV_TRACE_SET(status);
        break;
      }
      contents.emplace(identifier, std::move(content));
    }
    if (status == StatusCode::Success) status = Artifacts::ValidateContents(set->kind, contents);
  }
  if (status != StatusCode::Success) {
    NV_LOG(LogError, "Failed to process artifact manifest version: %s, type %s", version.c_str(),
           type.c_str());
    return status;
  }
  NV_LOG(LogInfo, "Artifact manifest version: %s, type: %s, successfully processed",
         version.c_str(), type.c_str());
  return StatusCode::Success;
}
