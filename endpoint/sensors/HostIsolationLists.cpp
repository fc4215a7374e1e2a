#include "HostIsolationLists.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Log.h"
#include "TraceStatus.h"

namespace Socket {
namespace {

struct IsolationResolvedNames {
  std::mutex lock;
  std::map<std::string, uint32_t> lastGood;
  Resolver lookup;
};

IsolationResolvedNames& IsolationResolved() {
  static IsolationResolvedNames* names = new IsolationResolvedNames();
  return *names;
}

StatusCode IsolationLookupIpv4(const std::string& text, uint32_t& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  int error = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    error = getaddrinfo(text.c_str(), nullptr, &hints, &result);
    if (error != EAI_AGAIN) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (error != 0) {
    NV_LOG(LogDebug, "getaddrinfo error: %s", gai_strerror(error));
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  bool found = false;
  for (const addrinfo* at = result; at != nullptr; at = at->ai_next) {
    if (at->ai_family != AF_INET) continue;
    address = reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr;
    found = true;
    break;
  }
  freeaddrinfo(result);
  if (!found) NV_RETURN_TRACED(StatusCode::NotFound);
  char buffer[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buffer, sizeof(buffer));
  NV_LOG(LogDebug, "IPv4 address %s", buffer);
  return StatusCode::Success;
}

}  // namespace

StatusCode ResolveIpv4(const std::string& text, uint32_t& address) {
  in_addr numeric{};
  if (inet_pton(AF_INET, text.c_str(), &numeric) == 1) {
    address = numeric.s_addr;
    return StatusCode::Success;
  }
  IsolationResolvedNames& names = IsolationResolved();
  Resolver lookup;
  {
    std::lock_guard hold(names.lock);
    lookup = names.lookup;
  }
  const StatusCode status = lookup ? lookup(text, address) : IsolationLookupIpv4(text, address);
  std::lock_guard hold(names.lock);
  if (status == StatusCode::Success) {
    names.lastGood[text] = address;
    return status;
  }
  // A name that resolves but has no IPv4 address is refused outright.
  if (status == StatusCode::NotFound) {
    names.lastGood.erase(text);
    return status;
  }
  const auto known = names.lastGood.find(text);
  if (known == names.lastGood.end()) return status;
  NV_LOG(LogWarning, "Lookup of %s failed; keeping its last address", text.c_str());
  address = known->second;
  return StatusCode::Success;
}

void SetLookupForTest(Resolver lookup) {
  std::lock_guard hold(IsolationResolved().lock);
  IsolationResolved().lookup = std::move(lookup);
}

void ForgetResolvedForTest() {
  std::lock_guard hold(IsolationResolved().lock);
  IsolationResolved().lastGood.clear();
}

}  // namespace Socket

namespace Ip {

StatusCode ParseIpv4Subnet(const std::string& value, Ipv4Subnet& subnet,
                           const Socket::Resolver& resolve) {
  constexpr StatusCode kInvalid = StatusCode::AttemptedToConvertAnInvalidIPv4StringWithOptionalCIDR;
  const size_t first = value.find('/');
  if (first != value.rfind('/') || first == 0) NV_RETURN_TRACED(kInvalid);
  std::string address = value;
  uint32_t prefix = 32;
  const bool withPrefix = first != std::string::npos;
  if (withPrefix) address = value.substr(0, first);
  if (address.size() < 7 || address.size() > 15) NV_RETURN_TRACED(kInvalid);
  if (withPrefix) {
    const std::string part = value.substr(first + 1);
    if (part.empty() || part.size() > 2) NV_RETURN_TRACED(kInvalid);
    uint32_t number = 0;
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9')
      number = number * 10 + static_cast<uint32_t>(part[digits++] - '0');
    if (digits == 0 || number == 0 || number > 32) NV_RETURN_TRACED(kInvalid);
    prefix = number;
  }
  uint32_t resolved = 0;
  const StatusCode status = resolve(address, resolved);
  if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  subnet.address = resolved;
  subnet.mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return StatusCode::Success;
}

uint32_t PrefixLength(uint32_t mask) {
  uint32_t length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  return length;
}

}  // namespace Ip

namespace HostIsolationLists {

StatusCode ReadExceptionValues(const ArtifactMap& artifacts, std::vector<std::string>& values) {
  const auto found = artifacts.find(kExceptionListArtifact);
  if (found == artifacts.end()) NV_RETURN_TRACED(StatusCode::NotFound);
  Value::Map list;
  StatusCode status = list.ParseJson(found->second, false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::NotFound);
  size_t count = 0;
  status = list.GetVectorSize("entries", count);
  if (status != StatusCode::Success) NV_RETURN_TRACED(StatusCode::NotFound);
  values.clear();
  NV_LOG(LogInfo, "Loading host isolation exceptionlist");
  for (size_t i = 0; i < count; ++i) {
    Value::Map entry;
    size_t inner = 0;
    if (list.GetMapFromArray("entries", i, entry) != StatusCode::Success ||
        entry.GetVectorSize("entries", inner) != StatusCode::Success) {
      NV_LOG(LogError,
             "Malformed host isolation exceptionlist entry - error parsing host isolation exceptionlist [%zu]", i);
      continue;
    }
    for (size_t j = 0; j < inner; ++j) {
      Value::Map element;
      if (entry.GetMapFromArray("entries", j, element) != StatusCode::Success) {
        NV_LOG(LogError,
               "Malformed host isolation exceptionlist element - error parsing host isolation exceptionlist [%zu]", j);
        continue;
      }
      std::string text;
      if (element.GetString("value", text) == StatusCode::Success) values.push_back(std::move(text));
    }
  }
  return StatusCode::Success;
}

namespace {

std::string IsolationExecutableFileName(const std::string& path) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string target = path;
  if (target.size() >= kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    target.resize(target.size() - kDeleted.size());
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

bool IsolationNamedProcessMatches(const PlatformProcesses::ProcessInfo& process,
                         const std::vector<UnicodeString>& names) {
  if (names.empty()) return false;
  // The kernel keeps 15 bytes of a command name.
  constexpr size_t kCommandBytes = 15;
  const UnicodeString command(process.command);
  const UnicodeString file(IsolationExecutableFileName(process.executablePath));
  for (const UnicodeString& name : names) {
    if (!file.EqualsIgnoreCase(name)) continue;
    const std::string bytes = name.GetUtf8(true);
    if (command.EqualsIgnoreCase(bytes.size() > kCommandBytes
                                     ? UnicodeString(bytes.substr(0, kCommandBytes))
                                     : name))
      return true;
  }
  return false;
}

}  // namespace

std::vector<int64_t> SelectAllowedPids(const std::vector<PlatformProcesses::ProcessInfo>& processes,
                                       int32_t agentPid, const std::vector<UnicodeString>& names) {
  std::vector<int64_t> pids;
  if (agentPid <= 0) return pids;
  pids.push_back(agentPid);
  for (const auto& process : processes) {
    if (process.pid == agentPid) continue;
    if (process.parentPid == agentPid || IsolationNamedProcessMatches(process, names))
      pids.push_back(process.pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string FormatPids(const std::vector<int64_t>& pids) {
  std::string text = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(pids[i]);
  }
  return text + "]";
}

}  // namespace HostIsolationLists
