#pragma once

#include <functional>
#include <string>
#include <vector>

#include "PlatformInterfaces.h"
#include "StatusCode.h"

// The host's names, addresses and operating system, kept in AgentGlobals where the envelope of
// every document reads them.
namespace SystemInfo {

// Where the facts come from. Each member may be replaced by a test; an empty member reads the
// host itself.
struct Sources {
  // The kernel host name.
  std::function<StatusCode(std::string& name)> hostName;
  // The canonical name the resolver gives for the host name; empty when it gives none.
  std::function<StatusCode(const std::string& name, std::string& canonical)> canonicalName;
  std::function<StatusCode(std::vector<NetworkInterface>& list)> interfaces;
  std::function<StatusCode(std::string& id, std::string& version)> detectOs;
  // nullptr when unknown.
  std::function<const char*()> libcVersion;
  std::function<StatusCode(std::string& release, std::string& version)> kernel;
  // Monotonic milliseconds, for the hourly details lines.
  std::function<uint64_t()> monotonicMs;
};

void SetSources(Sources sources);
void ResetSources();

// Reads every fact again and stores it; true when any differs from what the previous call
// stored. A fact whose read fails keeps its stored value and is not compared.
bool CollectHost();

// "Debian" for "debian" and so on; "Unknown Distribution" for an id not in the table.
const char* DistributionName(const std::string& id);

// "aa-bb-cc-dd-ee-ff".
std::string MacText(const NetworkInterface& interface);

// Forgets the stored facts and the time of the last details lines, as at process start.
void ResetForTests();

}  // namespace SystemInfo
