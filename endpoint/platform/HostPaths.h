#pragma once

#include <string>
#include <string_view>

// Where the host's /proc, /sys, /etc and the like are found. The root is empty on a real host;
// tests point it at a fixture folder that mirrors those trees. Set it before any thread starts.
namespace HostPaths {

void SetRoot(std::string root);
const std::string& GetRoot();

// The host path under the root: "/proc/net/tcp" becomes "<root>/proc/net/tcp".
std::string Get(std::string_view hostPath);

}  // namespace HostPaths
