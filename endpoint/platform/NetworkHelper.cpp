#include "NetworkHelper.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "HostPaths.h"
#include "Log.h"
#include "SystemStatus.h"
#include "TextScan.h"

namespace NetworkHelper {

namespace {

StatusCode Fail(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

// An absent IPv6 table is not a failure of the whole read.
StatusCode ReadIpv6Table(StatusCode (*read)(std::vector<NetworkConnection>&),
                         std::vector<NetworkConnection>& list, const char* protocol) {
  StatusCode status = read(list);
  if (status == StatusCode::TheSystemDoesNotHaveIPv6Enabled) {
    NV_LOG(LogInfo, "Could not get IPv6 %s connections since IPv6 is disabled", protocol);
    return StatusCode::Success;
  }
  return status;
}

}  // namespace

StatusCode ReadConnections(uint32_t tables, std::vector<NetworkConnection>& list) {
  StatusCode status = PlatformNetwork::ReadTcpTable(list);
  if (status != StatusCode::Success) return Fail(status);
  if (tables & (TablesIPv6 | TablesTcp6)) {
    status = ReadIpv6Table(PlatformNetwork::ReadTcp6Table, list, "TCP");
    if (status != StatusCode::Success) return Fail(status);
  }
  status = PlatformNetwork::ReadUdpTable(list);
  if (status != StatusCode::Success) return Fail(status);
  if (tables & (TablesIPv6 | TablesUdp6)) {
    status = ReadIpv6Table(PlatformNetwork::ReadUdp6Table, list, "UDP");
    if (status != StatusCode::Success) return Fail(status);
  }
  if (tables & TablesUnix) {
    status = PlatformNetwork::ReadUnixTable(list);
    if (status != StatusCode::Success) return Fail(status);
  }
  return PlatformNetwork::AddMetadataToConnections(list);
}

bool EstablishedIpv4Peer(const NetworkConnection& row, uint32_t& address) {
  if (row.protocol != ProtocolTcp || !row.hasState || row.state != StateEstablished) return false;
  if (row.family == FamilyIPv4) {
    memcpy(&address, row.remoteAddress, sizeof(address));
    return true;
  }
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (row.family != FamilyIPv6 || memcmp(row.remoteAddress, kMappedPrefix, 12) != 0) return false;
  memcpy(&address, row.remoteAddress + 12, sizeof(address));
  return true;
}

StatusCode GetProcessActiveTcp4Connections(int32_t pid, std::vector<Endpoint>& endpoints) {
  const std::string fdDir = HostPaths::Get("/proc/" + std::to_string(pid) + "/fd");
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  std::unordered_set<uint32_t> inodes;
  StatusCode status = StatusCode::Success;
  std::string link;
  constexpr std::string_view kPrefix = "socket:[";
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_LNK) continue;
    link = fdDir + "/" + entry->d_name;
    char target[256];
    ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    // A descriptor closed since the listing is simply gone; the others are still wanted.
    if (length < 0) continue;
    std::string_view text(target, static_cast<size_t>(length));
    if (text.size() <= kPrefix.size() + 1 || text.substr(0, kPrefix.size()) != kPrefix ||
        text.back() != ']')
      continue;
    uint32_t inode = 0;
    if (!TextScan::ParseWord(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1),
                             inode)) {
      status = StatusCode::InvalidInput;
      break;
    }
    inodes.insert(inode);
  }
  closedir(dir);
  if (status != StatusCode::Success) return Fail(status);
  if (inodes.empty()) return StatusCode::Success;

  std::vector<NetworkConnection> rows;
  status = PlatformNetwork::ReadTcpTable(rows);
  if (status == StatusCode::Success) status = PlatformNetwork::ReadTcp6Table(rows);
  if (status == StatusCode::TheSystemDoesNotHaveIPv6Enabled) status = StatusCode::Success;
  if (status != StatusCode::Success) return Fail(status);
  for (const NetworkConnection& row : rows) {
    if (!row.hasInode || inodes.count(row.inode) == 0) continue;
    uint32_t address = 0;
    if (!EstablishedIpv4Peer(row, address)) continue;
    endpoints.emplace_back(row.remotePort, address);
    NV_LOG(LogInfo, "added IP=%x to active connections of pid %u", address,
           static_cast<unsigned>(pid));
  }
  return StatusCode::Success;
}

void AddActiveConnections(int32_t pid, std::vector<Endpoint>& endpoints) {
  StatusCode status = GetProcessActiveTcp4Connections(pid, endpoints);
  NV_LOG(LogDebug, "GetProcessActiveTcp4Connections returned [%s]", StatusCode::GetName(status));
}

StatusCode GetHostName(std::string& name) {
  char buffer[2048] = {};
  if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  name = buffer;
  return StatusCode::Success;
}

}  // namespace NetworkHelper
