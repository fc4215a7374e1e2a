#include "Installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "CompressLib.h"
#include "File.h"
#include "InstallLayout.h"
#include "InstallPaths.h"
#include "ServiceManager.h"
#include "SystemLib.h"
#include "TraceStatus.h"
#include "VaultConfig.h"
#include "YamlLib.h"

namespace InstallLib {
namespace {

constexpr int kRemovalPasses = 100;
constexpr uint64_t kInitialConfigLimit = 1073741824;

std::atomic<int64_t> gRemovalPauseMs{1000};

bool InstallerPathExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool InstallerIsDirectory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string InstallerWithoutSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void RemoveWrittenFiles(const InstallConfig& config) {
  for (const InstallFile& file : config.files) {
    if (file.installedPath.empty() || !InstallerPathExists(file.installedPath)) continue;
    const StatusCode status = File::Remove(file.installedPath);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
}

StatusCode TakeFromPackage(const std::string& packagePath, InstallConfig& config) {
  for (InstallFile& file : config.files) {
    if (file.installedPath.empty()) continue;
    CompressLib::BufferList entries;
    const StatusCode status =
        CompressLib::ZipExtractFromFile(packagePath, file.packageName, entries);
    // No entry of that name is InvalidFile; anything else is the package itself.
    if (status != StatusCode::Success && status != StatusCode::InvalidFile) {
      NV_LOG(LogError, "Unable to locate %s in install zip", file.packageName.c_str());
      NV_RETURN_TRACED(StatusCode::DecompressFailed);
    }
    if (status != StatusCode::Success || entries.size() != 1) {
      NV_LOG(LogError, "Multiple files named %s found in install zip", file.packageName.c_str());
      NV_RETURN_TRACED(
          StatusCode::InstallationFileArchiveIsEitherMissingOrHasDuplicatesOfRequiredFiles);
    }
    file.content = entries.front();
  }
  return StatusCode::Success;
}

StatusCode WriteInstalledFile(const InstallFile& file) {
  const int fd =
      ::open(file.installedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC,
             static_cast<mode_t>(file.mode));
  if (fd < 0) {
    NV_LOG(LogError, "Unable to create file: %s", file.installedPath.c_str());
    NV_RETURN_SYSTEM(StatusCode::CreateFileFailed, errno);
  }
  File handle;
  handle.Attach(fd);
  const size_t size = file.content ? file.content->GetSize() : 0;
  if (size != 0 && handle.WriteAll(file.content->GetData(), size) != static_cast<int64_t>(size)) {
    NV_LOG(LogError, "Failure writing file: %s", file.installedPath.c_str());
    NV_RETURN_TRACED(StatusCode::IoError);
  }
  if (::fsync(fd) != 0) {
    NV_LOG(LogError, "Failure flushing file: %s", file.installedPath.c_str());
    NV_RETURN_SYSTEM(StatusCode::FlushFailed, errno);
  }
  handle.Close();
  NV_LOG(LogInfo, "Wrote installation file: %s", file.installedPath.c_str());
  return StatusCode::Success;
}

StatusCode StoreInitialConfig(const std::string& path) {
  Buffer yaml;
  StatusCode status = File::ReadFile(path, yaml, true, kInitialConfigLimit);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  Buffer json;
  status = YamlLib::YamlToJson(yaml, json);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::string text(reinterpret_cast<const char*>(json.GetData()), json.GetSize());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  status = VaultConfig::Instance().WriteConfig(text);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

// What an install found before it changed anything, so that a late failure takes back only
// what it made.
struct InstallerFound {
  std::vector<std::string> missingFolders;  // in the order they were made
  bool hadStoredConfig = false;
  std::string storedConfig;
};

void UndoFailedInstall(const InstallConfig& config, const InstallerFound& found,
                       bool configWritten) {
  RemoveWrittenFiles(config);
  if (configWritten && found.hadStoredConfig) {
    const StatusCode status = VaultConfig::Instance().WriteConfig(found.storedConfig);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
  for (auto it = found.missingFolders.rbegin(); it != found.missingFolders.rend(); ++it) {
    if (!InstallerIsDirectory(*it)) continue;
    const StatusCode status = PlatformFile::RemoveTree(*it);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
  }
}

}  // namespace

void SetRemovalPause(std::chrono::milliseconds pause) { gRemovalPauseMs.store(pause.count()); }

StatusCode Install(const std::string& packagePath, const std::string& initialConfigPath,
                   bool systemServices, bool globalArtifactsValid) {
  NV_LOG(LogInfo, "Installing from %s", packagePath.c_str());
  NV_LOG(LogInfo, "Extracting installation artifacts");
  if (packagePath.empty() || !InstallerPathExists(packagePath))
    NV_RETURN_TRACED(StatusCode::InstallationUnableToLocateTheProvidedFileArchive);
  InstallConfig config = CurrentInstallConfig();
  StatusCode status = TakeFromPackage(packagePath, config);
  if (status != StatusCode::Success) return status;
  if (systemServices) {
    status = Services::CheckServiceAbsent();
    if (status != StatusCode::Success) return status;
  }

  for (const InstallFile& file : config.files) {
    if (file.installedPath.empty() || !InstallerPathExists(file.installedPath)) continue;
    if (File::Remove(file.installedPath) != StatusCode::Success) {
      NV_LOG(LogError, "Unable to overwrite %s during installation.", file.installedPath.c_str());
      NV_RETURN_TRACED(StatusCode::InstallationUnableToRemoveExistingFileWithConflictingName);
    }
  }
  if (!globalArtifactsValid) {
    const std::string artifacts = config.Directory(InstallDirectory::ArtifactsStateDir);
    if (!artifacts.empty() && InstallerPathExists(artifacts + "global-artifacts") &&
        PlatformFile::RemoveTree(artifacts + "global-artifacts") != StatusCode::Success)
      NV_LOG(LogError, "Unable to clean previously cached global artifacts");
  }

  InstallerFound found;
  const std::string vendor = InstallerWithoutSlash(config.Directory(InstallDirectory::VendorRoot));
  if (!InstallerPathExists(vendor)) found.missingFolders.push_back(vendor);
  for (InstallDirectory folder :
       {InstallDirectory::InstallRoot, InstallDirectory::CacheDir, InstallDirectory::StateDir,
        InstallDirectory::ArtifactsStateDir, InstallDirectory::GlobalArtifactsDir,
        InstallDirectory::ResourcesDir, InstallDirectory::EbpfDir}) {
    const std::string path = InstallerWithoutSlash(config.Directory(folder));
    if (!InstallerPathExists(path)) found.missingFolders.push_back(path);
    status = CreateDirectory(config.Directory(folder));
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }

  for (const InstallFile& file : config.files) {
    if (file.installedPath.empty()) continue;
    status = WriteInstalledFile(file);
    if (status != StatusCode::Success) {
      RemoveWrittenFiles(config);
      return status;
    }
  }

  bool configWritten = false;
  if (!initialConfigPath.empty()) {
    std::string time;
    found.hadStoredConfig =
        VaultConfig::Instance().ReadStoredConfig(found.storedConfig, time) == StatusCode::Success;
    status = StoreInitialConfig(initialConfigPath);
    if (status != StatusCode::Success) {
      UndoFailedInstall(config, found, false);
      return status;
    }
    configWritten = true;
  }
  if (systemServices) {
    status = Services::WriteServiceFiles();
    if (status != StatusCode::Success) {
      UndoFailedInstall(config, found, configWritten);
      return status;
    }
    status = Services::StartServices();
    if (status != StatusCode::Success) {
      bool rebootRequired = false;
      const StatusCode removed = Services::RemoveServices(rebootRequired);
      if (removed != StatusCode::Success)
        NV_LOG(LogError, "Failed uninstalling required services: %s", StatusCode::GetName(removed));
      UndoFailedInstall(config, found, configWritten);
      return status;
    }
  }
  return StatusCode::Success;
}

StatusCode Uninstall(bool keepState) {
  bool rebootRequired = false;
  const StatusCode status = Services::RemoveServices(rebootRequired);
  if (status != StatusCode::Success)
    NV_LOG(LogError, "Not all services were able to be removed (%s)", StatusCode::GetName(status));
  RemoveInstallation(keepState);
  return StatusCode::Success;
}

void RemoveInstallation(bool keepState) {
  const InstallConfig config = CurrentInstallConfig();
  bool clean = false;
  for (int pass = 0; pass < kRemovalPasses && !clean; ++pass) {
    if (pass > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gRemovalPauseMs.load()));
    clean = true;
    for (const InstallFile& file : config.files) {
      if (file.installedPath.empty() || !InstallerPathExists(file.installedPath)) continue;
      const StatusCode status = File::Remove(file.installedPath);
      if (status != StatusCode::Success) {
        NV_TRACE_SET(status);
        clean = false;
      }
    }
  }
  const std::string cache = config.Directory(InstallDirectory::CacheDir);
  if (InstallerPathExists(cache) && PlatformFile::RemoveTree(cache) != StatusCode::Success)
    NV_TRACE_SET(StatusCode::DeleteFileFailed);
  if (!keepState) {
    const std::string state = config.Directory(InstallDirectory::StateDir);
    if (clean && InstallerPathExists(state) &&
        PlatformFile::RemoveTree(state) != StatusCode::Success)
      NV_TRACE_SET(StatusCode::DeleteFileFailed);
    std::vector<SystemLib::MountEntry> mounts;
    if (SystemLib::GetMountPoints(mounts) == StatusCode::Success) {
      const std::string& quarantine = config.Directory(InstallDirectory::QuarantineFolder);
      for (const SystemLib::MountEntry& mount : mounts) {
        if (mount.mountPoint.empty()) continue;
        const std::string folder = InstallerWithoutSlash(mount.mountPoint) == "/"
                                       ? "/" + quarantine
                                       : InstallerWithoutSlash(mount.mountPoint) + "/" + quarantine;
        if (InstallerPathExists(folder) && PlatformFile::RemoveTree(folder) != StatusCode::Success)
          NV_TRACE_SET(StatusCode::DeleteFileFailed);
      }
    }
  }
  for (const std::string& folder : {config.Directory(InstallDirectory::InstallRoot),
                                    config.Directory(InstallDirectory::VendorRoot)}) {
    const std::string path = InstallerWithoutSlash(folder);
    if (InstallerIsDirectory(path) && ::rmdir(path.c_str()) != 0)
      NV_LOG(LogTrace, "Left folder %s in place (errno %d)", path.c_str(), errno);
  }
}

}  // namespace InstallLib
