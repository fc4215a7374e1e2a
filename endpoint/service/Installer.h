#pragma once

#include <chrono>
#include <string>

#include "StatusCode.h"

// Putting the agent on a host from an install package, and taking it off again.
namespace InstallLib {

// Takes every file of this host's rows out of the zip package, writes them below the install
// root, stores the YAML initial configuration (empty path: none) as JSON in the vault and, with
// systemServices, registers and starts the service. A failure after the files are written
// removes what this install wrote: folders it made, never a state folder it found.
StatusCode Install(const std::string& packagePath, const std::string& initialConfigPath,
                   bool systemServices, bool globalArtifactsValid);
// Removes the service and the installation; always Success, failures are only logged.
StatusCode Uninstall(bool keepState);
// The installed files, the cache folder and, without keepState, the state folder (only when
// every file went) and the quarantine folder of every mounted volume.
void RemoveInstallation(bool keepState);

// The pause between two removal passes (tests).
void SetRemovalPause(std::chrono::milliseconds pause);

}  // namespace InstallLib
