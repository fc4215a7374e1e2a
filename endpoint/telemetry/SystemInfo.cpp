#include "SystemInfo.h"

#include <arpa/inet.h>
#include <gnu/libc-version.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "AgentGlobals.h"
#include "Environment.h"
#include "Log.h"
#include "NetworkHelper.h"
#include "PlatformTime.h"
#include "Software.h"
#include "StringLib.h"
#include "System.h"
#include "TraceStatus.h"

namespace SystemInfo {

namespace {

std::mutex sourcesMutexOfHostInfo;
Sources sourcesOfHostInfo;
std::atomic<uint64_t> lastDetailsLogMs{0};

StatusCode ReadHostNameFromKernel(std::string& name) { return NetworkHelper::GetHostName(name); }

// getaddrinfo only: unlike gethostbyname it is safe beside other threads' lookups.
StatusCode ResolveCanonicalName(const std::string& name, std::string& canonical) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME | AI_V4MAPPED | AI_ALL;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  const int failed = getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (failed != 0) {
    NV_LOG(LogDebug, "getaddrinfo failed: %s", gai_strerror(failed));
    return StatusCode::ExternalFailure;
  }
  canonical.clear();
  if (result != nullptr && result->ai_canonname != nullptr) canonical = result->ai_canonname;
  freeaddrinfo(result);
  return StatusCode::Success;
}

StatusCode ReadKernel(std::string& release, std::string& version) {
  std::string system, node, machine;
  return System::GetKernelInfo(system, node, release, version, machine);
}

uint64_t ReadMonotonicMs() { return PlatformTime::GetMonotonicMs(); }

Sources CurrentSources() {
  Sources s;
  {
    std::lock_guard<std::mutex> hold(sourcesMutexOfHostInfo);
    s = sourcesOfHostInfo;
  }
  if (!s.hostName) s.hostName = &ReadHostNameFromKernel;
  if (!s.canonicalName) s.canonicalName = &ResolveCanonicalName;
  if (!s.interfaces) s.interfaces = &PlatformInterfaces::GetInterfaces;
  if (!s.detectOs) s.detectOs = &Software::DetectOs;
  if (!s.libcVersion) s.libcVersion = [] { return gnu_get_libc_version(); };
  if (!s.kernel) s.kernel = &ReadKernel;
  if (!s.monotonicMs) s.monotonicMs = &ReadMonotonicMs;
  return s;
}

// Stores the text and answers whether it differed.
bool StoreText(LockedString& slot, const std::string& text) {
  const bool changed = slot.Get() != text;
  slot.Set(text);
  return changed;
}

bool StoreList(LockedStringList& slot, std::vector<std::string> texts) {
  const bool changed = slot.Get() != texts;
  slot.Set(std::move(texts));
  return changed;
}

bool CollectNames(const Sources& s) {
  std::string hostName;
  if (s.hostName(hostName) != StatusCode::Success) {
    NV_TRACE_SET(StatusCode::ExternalFailure);
    return false;
  }
  std::string fqdn;
  std::string again;
  if (s.hostName(again) != StatusCode::Success || again.empty()) {
    NV_LOG(LogError, "Failed to get hostname for fqdn lookup");
  } else if (s.canonicalName(again, fqdn) != StatusCode::Success) {
    fqdn.clear();
  }
  if (fqdn.empty()) {
    if (s.hostName(fqdn) != StatusCode::Success) return false;
    NV_LOG(LogDebug, "FQDN resolution failed, returning hostname as fqdn:  %s", fqdn.c_str());
  }
  AgentGlobals& globals = AgentGlobals::Instance();
  bool changed = false;
  if (!hostName.empty()) {
    changed |= StoreText(globals.HostName, hostName);
    NV_LOG(LogDebug, "Hostname is: %s", hostName.c_str());
  }
  if (!fqdn.empty()) {
    changed |= StoreText(globals.Fqdn, fqdn);
    NV_LOG(LogDebug, "Fqdn is: %s", fqdn.c_str());
  }
  return changed;
}

bool CollectAddresses(const Sources& s) {
  std::vector<NetworkInterface> interfaces;
  const StatusCode status = s.interfaces(interfaces);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return false;
  }
  std::vector<std::string> macs, ips;
  for (const NetworkInterface& interface : interfaces) {
    if (interface.hasMac) macs.push_back(MacText(interface));
    char text[INET6_ADDRSTRLEN] = {};
    for (const auto& v4 : interface.ipv4Addresses) {
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
      ips.emplace_back(text);
    }
    for (const auto& v6 : interface.ipv6Addresses) {
      if (inet_ntop(AF_INET6, v6.data(), text, sizeof text) != nullptr) ips.emplace_back(text);
    }
  }
  AgentGlobals& globals = AgentGlobals::Instance();
  bool changed = StoreList(globals.MacAddresses, std::move(macs));
  changed |= StoreList(globals.IpAddresses, std::move(ips));
  return changed;
}

bool CollectOperatingSystem(const Sources& s) {
  std::string id, version, libc, release, kernelVersion;
  bool known = s.detectOs(id, version) == StatusCode::Success;
  const char* libcText = known ? s.libcVersion() : nullptr;
  known = known && libcText != nullptr;
  if (known) libc = libcText;
  known = known && s.kernel(release, kernelVersion) == StatusCode::Success;
  if (!known) {
    id.clear();
    version.clear();
    libc.clear();
    release.clear();
    kernelVersion.clear();
    NV_LOG(LogError, "Failed to retrieve system information details");
  }
  const std::string name = DistributionName(id);
  const std::string shownVersion = version.empty() ? "Unknown Version" : version;
  const std::string kernel = release + " " + kernelVersion;
  const std::string full = name + " " + shownVersion;
  std::string family = name;
  StringLib::ToLowerInPlace(family);

  const uint64_t now = s.monotonicMs();
  const uint64_t last = lastDetailsLogMs.load();
  if (last == 0 || now - last > 3600000) {
    lastDetailsLogMs.store(now);
    NV_LOG(LogInfo, "System Information Details:");
    NV_LOG(LogInfo, "  Distribution Name: %s", id.c_str());
    NV_LOG(LogInfo, "  Distribution Version: %s", version.c_str());
    NV_LOG(LogInfo, "  Glibc Version: %s", libc.c_str());
    NV_LOG(LogInfo, "  Kernel Release: %s", release.c_str());
    NV_LOG(LogInfo, "  Kernel Version: %s", kernelVersion.c_str());
    NV_LOG(LogInfo, "  System Bitness: %s",
           Environment::Is64BitSystem() ? "64" : "32");
    NV_LOG(LogInfo, "  Zivededi Bitness: %d", 64);
  }
  NV_LOG(LogInfo, "Operating System is: %s", full.c_str());

  AgentGlobals& globals = AgentGlobals::Instance();
  bool changed = StoreText(globals.OsVariant, name);
  changed |= StoreText(globals.OsVersion, shownVersion);
  changed |= StoreText(globals.OsFull, full);
  changed |= StoreText(globals.OsKernel, kernel);
  changed |= StoreText(globals.OsFamily, family);
  return changed;
}

}  // namespace

void SetSources(Sources sources) {
  std::lock_guard<std::mutex> hold(sourcesMutexOfHostInfo);
  sourcesOfHostInfo = std::move(sources);
}

void ResetSources() { SetSources(Sources{}); }

const char* DistributionName(const std::string& id) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"ubuntu", "Ubuntu"},         {"centos", "CentOS"},
      {"redhat", "Red Hat"},        {"centosstream", "CentOS Stream"},
      {"almalinux", "Alma Linux"},  {"rocky", "Rocky Linux"},
      {"debian", "Debian"},         {"fedora", "Fedora"},
      {"opensuse", "openSUSE"},     {"suse", "SUSE"},
      {"gentoo", "Gentoo"},         {"amazon_linux", "Amazon Linux"},
      {"sles", "SLES"},             {"oracle", "Oracle Linux"},
  };
  for (const auto& [key, name] : kNames) {
    if (id == key) return name;
  }
  return "Unknown Distribution";
}

std::string MacText(const NetworkInterface& interface) {
  char text[18];
  const auto& m = interface.mac;
  std::snprintf(text, sizeof text, "%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return text;
}

bool CollectHost() {
  const Sources s = CurrentSources();
  // Every step runs: a change found early must not skip storing the later facts.
  const bool names = CollectNames(s);
  const bool addresses = CollectAddresses(s);
  const bool os = CollectOperatingSystem(s);
  return names || addresses || os;
}

void ResetForTests() {
  AgentGlobals& globals = AgentGlobals::Instance();
  for (LockedString* text : {&globals.HostName, &globals.Fqdn, &globals.OsVariant,
                             &globals.OsVersion, &globals.OsFull, &globals.OsKernel,
                             &globals.OsFamily}) {
    text->Set(std::string());
  }
  globals.IpAddresses.Set({});
  globals.MacAddresses.Set({});
  lastDetailsLogMs.store(0);
}

}  // namespace SystemInfo
