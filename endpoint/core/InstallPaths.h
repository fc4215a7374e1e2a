#pragma once

#include <string>

#include "StatusCode.h"

// Where the agent lives on disk. Every path keeps its trailing separator.
namespace InstallLib {

// "/opt/Norvane/Zivededi/" unless an override root is set.
std::string GetInstallDirectory();
// The install directory's "state/" and "cache/", created owner-only when missing; a failure to
// create is traced and the path returned all the same.
std::string GetStateDirectory();
std::string GetCacheDirectory();
// The same paths, never created: for commands that only look.
std::string StateDirectoryPath();
std::string CacheDirectoryPath();

// Makes the folder with its missing parents and gives it its mode (0755 for the install
// directory and cache/resources/, 0700 otherwise) and root as owner; the vendor root above the
// install directory is only made, never changed. InstallationUnableToCreate... on failure.
StatusCode CreateDirectory(const std::string& path);

// Moves the whole installation below another root (tests, and a service run from elsewhere);
// a trailing separator is added when missing. The empty text restores the default.
void SetInstallRoot(const std::string& root);

}  // namespace InstallLib
