#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArtifactMap.h"
#include "PlatformProcesses.h"
#include "StatusCode.h"
#include "UnicodeString.h"
#include "Value.h"

// One exception-list entry. The address is in network byte order and keeps its bits outside
// the mask; the mask (host byte order) has the top prefix bits set.
struct Ipv4Subnet {
  uint32_t address = 0;
  uint32_t mask = 0xFFFFFFFFu;
  bool operator==(const Ipv4Subnet& other) const {
    return address == other.address && mask == other.mask;
  }
};
using SubnetList = std::vector<std::shared_ptr<Ipv4Subnet>>;

namespace Socket {

// A numeric address or a host name to one IPv4 address (network byte order). A name with no
// IPv4 address is refused; a failed lookup of a name resolved before gives its last good
// address, so that a resolver blocked by isolation does not drop an exception.
using Resolver = std::function<StatusCode(const std::string& text, uint32_t& address)>;
StatusCode ResolveIpv4(const std::string& text, uint32_t& address);
// The system resolver alone, without the remembered addresses; for tests of the cache.
void SetLookupForTest(Resolver lookup);
void ForgetResolvedForTest();

}  // namespace Socket

namespace Ip {

// AttemptedToConvertAnInvalidIPv4StringWithOptionalCIDR for a malformed value, the resolver's
// status when the address part does not resolve.
StatusCode ParseIpv4Subnet(const std::string& value, Ipv4Subnet& subnet,
                           const Socket::Resolver& resolve = &Socket::ResolveIpv4);
// The number of consecutive one bits from the top.
uint32_t PrefixLength(uint32_t mask);

}  // namespace Ip

namespace HostIsolationLists {

constexpr const char* kExceptionListArtifact = "endpoint-hostisolationexceptionlist-linux-v1";
constexpr size_t kMaxSubnets = 256;
constexpr size_t kMaxPids = 128;

// The values of the exception list artifact; NotFound when the artifact is missing, not JSON or
// has no readable "entries", in which case the lists in force stay.
StatusCode ReadExceptionValues(const ArtifactMap& artifacts, std::vector<std::string>& values);

// The management agent, its direct children and the processes named in the list, sorted. A
// named process counts only when both its command name and its executable's file name match
// (ignoring case): anyone can set the command name. No agent (-1 or 0) gives an empty list.
std::vector<int64_t> SelectAllowedPids(const std::vector<PlatformProcesses::ProcessInfo>& processes,
                                       int32_t agentPid, const std::vector<UnicodeString>& names);

std::string FormatPids(const std::vector<int64_t>& pids);

}  // namespace HostIsolationLists
