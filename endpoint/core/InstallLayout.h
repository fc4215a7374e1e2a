#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StatusCode.h"

class Buffer;

// What an install package delivers and where each piece lands below the install root.
namespace InstallLib {

enum ArchitectureMask : uint32_t { kArchX86 = 1, kArchX64 = 2, kArchAarch64 = 4, kArchAll = 7 };

enum class InstallDirectory : int {
  VendorRoot,
  InstallRoot,
  StateDir,
  CacheDir,
  QuarantineFolder,
  ArtifactsStateDir,
  GlobalArtifactsCacheDir,
  ArtifactsCacheDir,
  EbpfDir,
  GlobalArtifactsDir,
  ResourcesDir,
};

struct InstallFile {
  std::string packageName;
  std::string targetDirectory;
  std::string installedName;
  // Empty for the rows of other architectures.
  std::string installedPath;
  std::shared_ptr<Buffer> content;
  uint32_t architectures = 0;
  uint32_t mode = 0;
};

struct InstallConfig {
  std::vector<std::string> directories;  // indexed by InstallDirectory
  std::vector<InstallFile> files;
  uint32_t architecture = 0;  // one ArchitectureMask bit, 0 when unknown

  const std::string& Directory(InstallDirectory entry) const {
    return directories[static_cast<size_t>(entry)];
  }
  // The installed path of the first row of this architecture with that installed name;
  // NotFound, logged, when there is none.
  StatusCode GetInstalledFilePath(const std::string& installedName, std::string& path) const;
};

// The architecture word of Environment::ArchitectureName as a mask bit; 0 when unknown.
uint32_t ArchitectureFromName(const std::string& name);

// The tables for an install root (with its trailing separator) and an architecture word.
InstallConfig MakeInstallConfig(const std::string& installRoot, const std::string& architectureName);
// The tables of the current install root and of this host, made once per call.
InstallConfig CurrentInstallConfig();

}  // namespace InstallLib
