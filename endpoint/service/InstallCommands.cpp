#include "InstallCommands.h"

#include "ArtifactManager.h"
#include "Installer.h"
#include "ServiceCommsFunctions.h"
#include "TraceStatus.h"
#include "Upgrade.h"

namespace InstallCommands {
namespace {

bool InstalledGlobalArtifactsValid() {
  ArtifactManager artifacts;
  return artifacts.HaveValidInstalledGlobalArtifacts("");
}

StatusCode UninstallAfterStop(bool keepState) {
  if (ServiceCommsFunctions::SendStop(true) != StatusCode::Success)
    NV_LOG(LogWarning, "Failed to stop running Zivededi, continuing but uninstall may not work");
  return InstallLib::Uninstall(keepState);
}

}  // namespace

bool Handles(Options::Command command) {
  switch (command) {
    case Options::Install:
    case Options::Upgrade:
    case Options::Uninstall:
    case Options::UninstallKeepState:
    case Options::UninstallRollback:
    case Options::UninstallCleanup:
    case Options::Verify:
      return true;
    default:
      return false;
  }
}

StatusCode Run(const Options& options, bool inKubernetes) {
  const bool skipped =
      options.command != Options::Uninstall && options.command != Options::UninstallCleanup;
  if (inKubernetes && skipped) {
    NV_LOG(LogInfo,
           "Running in a Kubernetes pod: nothing to install, upgrade, verify or uninstall");
    return StatusCode::Success;
  }
  switch (options.command) {
    case Options::Install:
      return InstallLib::Install(options.resourcesZip.string(), options.initialConfig.string(),
                                 options.installSystemServices, InstalledGlobalArtifactsValid());
    case Options::Upgrade:
      return InstallLib::Upgrade(options.resourcesZip.string(), options.installSystemServices,
                                 InstalledGlobalArtifactsValid());
    case Options::Uninstall:
      return UninstallAfterStop(false);
    case Options::UninstallRollback:
      NV_LOG(LogWarning, "Rollback Uninstall is deprecated, remapping to --keepstate.");
      return UninstallAfterStop(true);
    case Options::UninstallKeepState:
      return UninstallAfterStop(true);
    case Options::UninstallCleanup:
      NV_LOG(LogWarning, "Rollback Cleanup is deprecated, no action taken.");
      return StatusCode::Success;
    case Options::Verify: {
      const StatusCode status = InstallLib::VerifyInstallation();
      if (status != StatusCode::Success) return status;
      return ServiceCommsFunctions::SendHealthCheck();
    }
    default:
      NV_RETURN_TRACED(StatusCode::NotImplemented);
  }
}

}  // namespace InstallCommands
