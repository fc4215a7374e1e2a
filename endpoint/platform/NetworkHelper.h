#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PlatformNetwork.h"
#include "StatusCode.h"

namespace NetworkHelper {

enum ConnectionTables : uint32_t {
  TablesIPv4 = 1,  // always read
  TablesIPv6 = 2,
  TablesTcp6 = 4,
  TablesUdp6 = 8,
  TablesUnix = 16,
  TablesAll = 255,
};

// The IPv4 tables, then the selected ones, then the process of each socket. An absent IPv6
// table is logged and passed over.
StatusCode ReadConnections(uint32_t tables, std::vector<NetworkConnection>& list);

// (remote port, remote IPv4 address) of every established IPv4 TCP connection of the process,
// from both socket tables: an IPv6 socket connected to a v4-mapped address (as gRPC's are) is
// one. An absent IPv6 table holds none.
using Endpoint = std::pair<uint32_t, uint32_t>;
// The IPv4 peer of an established TCP row: an IPv4 row's, or an IPv6 row's v4-mapped one.
bool EstablishedIpv4Peer(const NetworkConnection& row, uint32_t& address);
StatusCode GetProcessActiveTcp4Connections(int32_t pid, std::vector<Endpoint>& endpoints);
void AddActiveConnections(int32_t pid, std::vector<Endpoint>& endpoints);

StatusCode GetHostName(std::string& name);

}  // namespace NetworkHelper
