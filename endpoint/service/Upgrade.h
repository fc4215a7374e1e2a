#pragma once

#include <string>

#include "StatusCode.h"

// Replacing an installed agent with this program, and checking what is installed.
namespace InstallLib {

// A copy of the installed program (in a root-only "previous/" beside this program) uninstalls
// itself keeping state, then this program installs from the package. When the copy or its run
// fails, a full uninstall runs here instead.
StatusCode Upgrade(const std::string& packagePath, bool systemServices, bool globalArtifactsValid);
// Runs the program with the arguments as a watched child (600 s): Success for exit 0,
// InvalidInput for 3, HelperProcessUsedByUpgrade... for any other exit.
StatusCode RunUpgradeHelper(const std::string& program, const std::string& arguments);
// Success when the installed program prints this program's version banner; Undefined when it is
// not installed, InvalidParameter for everything else.
StatusCode VerifyInstallation();

// The path taken as this program's (tests); empty goes back to the running executable.
void SetRunningProgramPath(const std::string& path);

}  // namespace InstallLib
