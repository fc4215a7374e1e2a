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

// (remote port, remote IPv4 address) of every established IPv4 TCP connection of the process.
using Endpoint = std::pair<uint32_t, uint32_t>;
StatusCode GetProcessActiveTcp4Connections(int32_t pid, std::vector<Endpoint>& endpoints);
void AddActiveConnections(int32_t pid, std::vector<Endpoint>& endpoints);

StatusCode GetHostName(std::string& name);

}  // namespace NetworkHelper
