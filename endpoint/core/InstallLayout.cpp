#include "InstallLayout.h"

#include "Buffer.h"
#include "Environment.h"
#include "InstallPaths.h"
#include "TraceStatus.h"

namespace InstallLib {
namespace {

struct LayoutRow {
  const char* packageName;
  InstallDirectory target;
  const char* installedName;  // null: the package name
  uint32_t architectures;
  uint32_t mode;
};

// The program is the one file with execute permission.
constexpr LayoutRow kLayoutRows[] = {
    {"32_Bit_Endpoint_Linux", InstallDirectory::InstallRoot, "norvane-endpoint", kArchX86, 0500},
    {"64_Bit_Endpoint_Linux", InstallDirectory::InstallRoot, "norvane-endpoint", kArchX64, 0500},
    {"Aarch_64_Bit_Endpoint_Linux", InstallDirectory::InstallRoot, "norvane-endpoint",
     kArchAarch64, 0500},
    {"endpointelf-v1-blocklist", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"endpointelf-v1-model", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"endpointelf-v1-exceptionlist", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"global-exceptionlist-linux", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"global-trustlist-linux-v1", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"global-eventfilterlist-linux-v1", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll,
     0600},
    {"global-configuration-v1", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"production-malware-signature-v1-linux", InstallDirectory::GlobalArtifactsDir, nullptr,
     kArchAll, 0600},
    {"diagnostic-malware-signature-v1-linux", InstallDirectory::GlobalArtifactsDir, nullptr,
     kArchAll, 0600},
    {"diagnostic-endpointelf-v1-model", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll,
     0600},
    {"diagnostic-endpointelf-v1-blocklist", InstallDirectory::GlobalArtifactsDir, nullptr,
     kArchAll, 0600},
    {"diagnostic-endpointelf-v1-exceptionlist", InstallDirectory::GlobalArtifactsDir, nullptr,
     kArchAll, 0600},
    {"diagnostic-rules-linux-v1", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"production-rules-linux-v1", InstallDirectory::GlobalArtifactsDir, nullptr, kArchAll, 0600},
    {"manifest-linux.json", InstallDirectory::GlobalArtifactsDir, "manifest.json", kArchAll, 0600},
    {"manifest-linux.sig", InstallDirectory::GlobalArtifactsDir, "manifest.sig", kArchAll, 0600},
    {"ENDPOINT-LICENSE.txt", InstallDirectory::InstallRoot, "LICENSE.txt", kArchAll, 0600},
    {"NOTICE.txt", InstallDirectory::InstallRoot, nullptr, kArchAll, 0600},
    {"LICENSE.txt", InstallDirectory::EbpfDir, nullptr, kArchAll, 0600},
    {"GPL-LICENSE.txt", InstallDirectory::EbpfDir, nullptr, kArchAll, 0600},
    {"TcFilter.bpf.o", InstallDirectory::EbpfDir, nullptr, kArchAll, 0600},
    {"KprobeConnectHook_x64.bpf.o", InstallDirectory::EbpfDir, "KprobeConnectHook.bpf.o", kArchX64,
     0600},
    {"KprobeConnectHook_arm64.bpf.o", InstallDirectory::EbpfDir, "KprobeConnectHook.bpf.o",
     kArchAarch64, 0600},
    // Host isolation's connect hook for kernels without kprobes.
    {"TracepointConnectHook.bpf.o", InstallDirectory::EbpfDir, nullptr, kArchAll, 0600},
};

std::string ParentOf(const std::string& directory) {
  const size_t end = directory.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = directory.rfind('/', end);
  return slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
}

}  // namespace

uint32_t ArchitectureFromName(const std::string& name) {
  if (name == "x64") {
    NV_LOG(LogInfo, "Installing 64 bit Norvane Zivededi on 64 bit OS");
    return kArchX64;
  }
  // Environment reports aarch64 hosts as "arm64": both words are the ARM program's.
  if (name == "aarch64" || name == "arm64") {
    NV_LOG(LogInfo, "Installing 64 bit (aarch64) Norvane Zivededi on 64 bit OS");
    return kArchAarch64;
  }
  if (name == "x86") {
    NV_LOG(LogInfo, "Installing 32 bit Norvane Zivededi on 32 bit OS");
    return kArchX86;
  }
  NV_LOG(LogInfo, "Unable to determine host architecture when installing");
  return 0;
}

InstallConfig MakeInstallConfig(const std::string& installRoot,
                                const std::string& architectureName) {
  NV_LOG(LogInfo, "Initializing installation configuration");
  InstallConfig config;
  config.architecture = ArchitectureFromName(architectureName);
  const std::string state = installRoot + "state/";
  const std::string cache = installRoot + "cache/";
  config.directories = {ParentOf(installRoot),
                        installRoot,
                        state,
                        cache,
                        ".nquarantine",
                        state + "artifacts/",
                        cache + "artifacts/",
                        cache + "artifacts/",
                        cache + "eBPF/",
                        state + "artifacts/global-artifacts/",
                        cache + "resources/"};
  for (const LayoutRow& row : kLayoutRows) {
    InstallFile file;
    file.packageName = row.packageName;
    file.targetDirectory = config.Directory(row.target);
    file.installedName = row.installedName != nullptr ? row.installedName : row.packageName;
    file.architectures = row.architectures;
    file.mode = row.mode;
    if ((row.architectures & config.architecture) != 0)
      file.installedPath = file.targetDirectory + file.installedName;
    config.files.push_back(std::move(file));
  }
  return config;
}

InstallConfig CurrentInstallConfig() {
  std::string architecture;
  if (Environment::ArchitectureName(architecture) != StatusCode::Success) architecture.clear();
  return MakeInstallConfig(GetInstallDirectory(), architecture);
}

StatusCode InstallConfig::GetInstalledFilePath(const std::string& installedName,
                                               std::string& path) const {
  for (const InstallFile& file : files) {
    if (!file.installedPath.empty() && file.installedName == installedName) {
      path = file.installedPath;
      return StatusCode::Success;
    }
  }
  NV_LOG(LogError, "Unable to find endpoint binary path.");
  NV_RETURN_TRACED(StatusCode::NotFound);
}

}  // namespace InstallLib
