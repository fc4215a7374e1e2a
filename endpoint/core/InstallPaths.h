#pragma once

#include <string>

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

// Moves the whole installation below another root (tests, and a service run from elsewhere);
// a trailing separator is added when missing. The empty text restores the default.
void SetInstallRoot(const std::string& root);

}  // namespace InstallLib
