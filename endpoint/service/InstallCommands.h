#pragma once

#include "Options.h"
#include "StatusCode.h"

// The command line's install, upgrade, uninstall and verify.
namespace InstallCommands {

// Whether the command is one of those four (and their uninstall forms).
bool Handles(Options::Command command);
StatusCode Run(const Options& options, bool inKubernetes);

}  // namespace InstallCommands
