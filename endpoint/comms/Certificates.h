#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"

// The host's trusted root certificates, cached for the whole process.
namespace Certificates {

// Where the roots are looked for: bundle files in order of preference (the first usable one is
// taken) and folders walked for single certificates. The host's own places by default; tests
// point them at fixtures.
struct RootSources {
  std::vector<std::string> bundleFiles;
  std::vector<std::string> directories;
};
const RootSources& DefaultRootSources();
void SetRootSources(const RootSources& sources);
RootSources GetRootSources();

// NotFound when no certificate was found.
StatusCode ReadSystemRoots(std::string& out);
// Refreshes the cache when a bundle file or folder of the sources changed since the last
// read (or the sources did); a failed read keeps what it held.
void AppendSystemRoots();
std::string CachedSystemRoots();
// Empties the cache; for tests.
void ClearSystemRoots();

}  // namespace Certificates
