#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ArtifactEntry.h"
#include "Buffer.h"
#include "RwLock.h"
#include "StatusCode.h"
#include "Value.h"

// One artifact of a set: a file named by its identifier in the set's directory, or content held
// in memory (the stand-in for an optional artifact a manifest leaves out).
class Artifact {
 public:
  virtual ~Artifact() = default;
  // The decoded content.
  virtual StatusCode Read(Buffer& out);
  // Size and encoded digest of the file against the entry.
  StatusCode ValidateFile();
  std::string GetFilePath();

  mutable RwLock lock;
  std::shared_ptr<const ArtifactManifestEntry> entry;
  std::string directory;
  bool loaded = false;
};

class MemoryArtifact : public Artifact {
 public:
  StatusCode Read(Buffer& out) override;
  std::shared_ptr<const Buffer> content;
};

// One manifest of one kind with its artifacts and its three directories.
class ArtifactSet {
 public:
  ArtifactSet(int32_t kind, const std::string& manifestType);

  std::string GetInstallDirectory() const { return installDirectory; }
  std::string GetSnapshot() const;

  mutable RwLock lock;
  Value::Map manifest;
  std::string verifiedKey;
  std::map<std::string, std::shared_ptr<Artifact>> artifacts;
  std::string currentDirectory;
  std::string installDirectory, backupDirectory, temporaryDirectory;
  std::string manifestVersion, schemaVersion;
  std::string etag;
  // Set when the ETag is that of a manifest that was refused, so it never reads as up to date.
  bool etagRefused = false;
  std::string updateAge, snapshot;
  std::string manifestType;
  int32_t kind = 0;
};

namespace Artifacts {

// The stand-in content of an optional artifact: a filter list without entries.
StatusCode InitMemoryArtifact(const std::string& identifier, std::shared_ptr<Artifact>& out);
// The artifacts state folder ("state/artifacts/") or the downloaded-artifacts cache folder.
std::string StateArtifactsDirectory();
std::string CacheArtifactsDirectory();

}  // namespace Artifacts
