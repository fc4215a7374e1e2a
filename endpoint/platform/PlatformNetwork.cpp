#include "PlatformNetwork.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "Buffer.h"
#include "File.h"
#include "HostPaths.h"
#include "Log.h"
#include "Regex.h"
#include "StringLib.h"
#include "StringTo.h"
#include "SystemStatus.h"
#include "TextScan.h"

const char* GetConnectionStateText(int32_t state) {
  static const char* const kTexts[] = {
      nullptr,      "ESTABLISHED", "SYN_SENT", "SYN_RECEIVED", "FIN_WAIT_1", "FIN_WAIT_2",
      "TIME_WAIT",  "CLOSED",      "CLOSE_WAIT", "LAST_ACK",   "CLOSING",    "LISTEN",
      "DELETE_TCB", nullptr,       "IDLE",     "BOUND"};
  if (state < 0 || state >= static_cast<int32_t>(sizeof(kTexts) / sizeof(kTexts[0]))) return nullptr;
  return kTexts[state];
}

namespace PlatformNetwork {

namespace {

constexpr uint64_t kTableSizeLimit = 0x40000000;

StatusCode Fail(StatusCode status) {
  NV_TRACE_CLEANUP(status);
  return status;
}

// The kernel numbers listen 10 and closing 11; the agent the other way round.
int32_t MapTcpState(unsigned kernelState) {
  static const int32_t kMap[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10};
  unsigned st = kernelState & 0xff;
  if (st < 1 || st > 11) return StateNone;
  return kMap[st - 1];
}

StatusCode ReadTable(const char* hostPath, Buffer& content) {
  return File::ReadFile(HostPaths::Get(hostPath), content, true, kTableSizeLimit);
}

std::string_view TextOf(const Buffer& content) {
  return std::string_view(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
}

StatusCode ReadTableRows(std::vector<NetworkConnection>& list, bool tcp, bool ipv6,
                         std::string_view content) {
  if (content.empty()) return Fail(StatusCode::InvalidParameter);
  content = content.substr(0, content.find('\0'));
  std::string line;
  TextScan::ForEachLine(content, [&](std::string_view text) {
    line.assign(text);
    NetworkConnection row;
    row.family = ipv6 ? FamilyIPv6 : FamilyIPv4;
    row.protocol = tcp ? ProtocolTcp : ProtocolUdp;
    row.hasState = tcp;
    row.hasUid = true;
    row.hasInode = true;
    row.hasSocketAddress = true;
    uint32_t localIpv4 = 0;
    uint32_t remoteIpv4 = 0;
    int32_t state = 0;
    StatusCode status = ParseProcNetLine(
        ipv6, line.c_str(), ipv6 ? nullptr : &localIpv4, ipv6 ? row.localAddress : nullptr,
        &row.localPort, ipv6 ? nullptr : &remoteIpv4, ipv6 ? row.remoteAddress : nullptr,
        &row.remotePort, &state, &row.uid, &row.inode, &row.socketAddress);
    if (status != StatusCode::Success) return;
    if (!ipv6) {
      memcpy(row.localAddress, &localIpv4, sizeof(localIpv4));
      memcpy(row.remoteAddress, &remoteIpv4, sizeof(remoteIpv4));
    }
    if (tcp) row.state = state;
    list.push_back(row);
  });
  return StatusCode::Success;
}

StatusCode ReadTableFile(std::vector<NetworkConnection>& list, const char* hostPath, bool tcp,
                         bool ipv6) {
  Buffer content;
  StatusCode status = ReadTable(hostPath, content);
  if (status != StatusCode::Success) return Fail(status);
  return ReadTableRows(list, tcp, ipv6, TextOf(content));
}

StatusCode ReadIpv6TableFile(std::vector<NetworkConnection>& list, const char* hostPath,
                             bool tcp) {
  std::string path = HostPaths::Get(hostPath);
  if (access(path.c_str(), F_OK) != 0) {
    NV_LOG(LogDebug, "Proc network file [%s] does not exist, IPv6 is disabled", path.c_str());
    return Fail(StatusCode::TheSystemDoesNotHaveIPv6Enabled);
  }
  return ReadTableFile(list, hostPath, tcp, true);
}

}  // namespace

StatusCode ParseProcNetLine(bool ipv6, const char* line, uint32_t* localIpv4, uint8_t* localIpv6,
                            uint16_t* localPort, uint32_t* remoteIpv4, uint8_t* remoteIpv6,
                            uint16_t* remotePort, int32_t* state, uint32_t* uid, uint32_t* inode,
                            uint64_t* socketAddress) {
  if (ipv6 ? (localIpv6 == nullptr || remoteIpv6 == nullptr)
           : (localIpv4 == nullptr || remoteIpv4 == nullptr))
    return Fail(StatusCode::InvalidParameter);
  if (localPort == nullptr || remotePort == nullptr || state == nullptr || uid == nullptr ||
      inode == nullptr || socketAddress == nullptr)
    return Fail(StatusCode::InvalidParameter);
  if (line == nullptr || line[0] == '\0' || strchr(line, ':') == nullptr)
    return Fail(StatusCode::InvalidInput);

  unsigned local[4] = {};
  unsigned remote[4] = {};
  unsigned lport = 0;
  unsigned rport = 0;
  unsigned st = 0;
  unsigned owner = 0;
  unsigned node = 0;
  unsigned long address = 0;
  if (ipv6) {
    int count = sscanf(line,
                       "%*d: %8x%8x%8x%8x:%x %8x%8x%8x%8x:%x %x %*x:%*x %*x:%*x %*x %u %*d %u "
                       "%*d %lx %*u",
                       &local[0], &local[1], &local[2], &local[3], &lport, &remote[0], &remote[1],
                       &remote[2], &remote[3], &rport, &st, &owner, &node, &address);
    if (count != 14) return Fail(StatusCode::InvalidInput);
    memcpy(localIpv6, local, 16);
    memcpy(remoteIpv6, remote, 16);
  } else {
    int count = sscanf(line, "%*d: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %u %*d %u %*d %lx %*u",
                       &local[0], &lport, &remote[0], &rport, &st, &owner, &node, &address);
    if (count != 8) return Fail(StatusCode::InvalidInput);
    *localIpv4 = local[0];
    *remoteIpv4 = remote[0];
  }
  *localPort = static_cast<uint16_t>(lport);
  *remotePort = static_cast<uint16_t>(rport);
  *state = MapTcpState(st);
  *uid = owner;
  *inode = node;
  *socketAddress = address;
  return StatusCode::Success;
}

StatusCode ReadConnectionTable(std::vector<NetworkConnection>& list, bool tcp,
                               std::string_view content) {
  return ReadTableRows(list, tcp, false, content);
}

StatusCode ReadConnectionTable6(std::vector<NetworkConnection>& list, bool tcp,
                                std::string_view content) {
  return ReadTableRows(list, tcp, true, content);
}

StatusCode ReadTcpTable(std::vector<NetworkConnection>& list) {
  return ReadTableFile(list, "/proc/net/tcp", true, false);
}

StatusCode ReadUdpTable(std::vector<NetworkConnection>& list) {
  return ReadTableFile(list, "/proc/net/udp", false, false);
}

StatusCode ReadTcp6Table(std::vector<NetworkConnection>& list) {
  return ReadIpv6TableFile(list, "/proc/net/tcp6", true);
}

StatusCode ReadUdp6Table(std::vector<NetworkConnection>& list) {
  return ReadIpv6TableFile(list, "/proc/net/udp6", false);
}

namespace {

int32_t MapUnixType(uint32_t type) {
  static const int32_t kMap[] = {ProtocolStream, ProtocolDatagram, ProtocolRaw,  ProtocolRdm,
                                 ProtocolSeqPacket, ProtocolDccp, ProtocolNone, ProtocolNone,
                                 ProtocolNone, ProtocolPacket};
  if (type < 1 || type > 10) return ProtocolNone;
  return kMap[type - 1];
}

constexpr uint32_t kUnixAccepting = 0x10000;

int32_t MapUnixState(uint32_t state, uint32_t flags) {
  switch (state) {
    case 1: return (flags & kUnixAccepting) ? StateListen : StateNone;
    case 2: return StateConnecting;
    case 3: return StateEstablished;
    case 4: return StateClosed;
    default: return StateNone;
  }
}

bool ParseUnixLine(const Regex& pattern, std::string_view line, std::vector<std::string>& groups,
                   NetworkConnection& row) {
  if (pattern.Match(line.data(), line.size(), groups) != StatusCode::Success || groups.size() != 7)
    return false;
  uint32_t protocol = 0, flags = 0, type = 0, state = 0, inode = 0;
  if (StringLib::ParseHexUInt32(groups[1].data(), groups[1].size(), &protocol) != StatusCode::Success ||
      StringLib::ParseHexUInt32(groups[2].data(), groups[2].size(), &flags) != StatusCode::Success ||
      StringLib::ParseHexUInt32(groups[3].data(), groups[3].size(), &type) != StatusCode::Success ||
      StringLib::ParseHexUInt32(groups[4].data(), groups[4].size(), &state) != StatusCode::Success ||
      string_to_u32(groups[5].data(), groups[5].size(), &inode) != StatusCode::Success)
    return false;
  row.protocol = MapUnixType(type);
  row.state = MapUnixState(state, flags);
  row.inode = inode;
  const size_t length = std::min<size_t>(groups[6].size(), sizeof(row.localAddress) - 1);
  memcpy(row.localAddress, groups[6].data(), length);
  memcpy(row.remoteAddress, groups[6].data(), length);
  return true;
}

}  // namespace

StatusCode ReadUnixTable(std::vector<NetworkConnection>& list) {
  Buffer content;
  StatusCode status = ReadTable("/proc/net/unix", content);
  if (status != StatusCode::Success) return Fail(status);
  if (content.GetSize() == 0) return Fail(StatusCode::InvalidParameter);
  Regex pattern;
  status = pattern.Compile(
      "[0-9a-fA-F]+: +[0-9a-fA-F]+ +([0-9a-fA-F]+) +([0-9a-fA-F]+) +([0-9a-fA-F]+) "
      "+([0-9a-fA-F]+) +([0-9]+) ?(.*)",
      0);
  if (status != StatusCode::Success) return Fail(status);
  std::vector<std::string> groups;
  std::string_view rest = TextOf(content);
  bool first = true;
  while (!rest.empty()) {
    size_t end = rest.find_first_of(std::string_view("\n\0", 2));
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty()) continue;
    NetworkConnection row;
    row.family = FamilyUnix;
    row.hasState = true;
    row.hasInode = true;
    if (ParseUnixLine(pattern, line, groups, row)) {
      list.push_back(row);
    } else if (!first) {
      std::string text(line);
      NV_LOG(LogTrace, "Failed to parse /proc/net/unix line: [%s]", text.c_str());
    }
    first = false;
  }
  return StatusCode::Success;
}

namespace {

struct InodeRows {
  std::vector<NetworkConnection*> rows;
  bool matched = false;
};

bool ParseDecimal32(const char* name, int32_t& value) {
  return TextScan::ParseWord(std::string_view(name), value) && value >= 0;
}

// The inode of a descriptor's "socket:[N]" link. The link is only read, never followed: a
// descriptor of a file on a dead network mount must not stall the walk.
bool ReadSocketInode(const std::string& link, uint32_t& inode) {
  char target[64];
  ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
  if (length < 0) return false;
  std::string_view text(target, static_cast<size_t>(length));
  constexpr std::string_view kPrefix = "socket:[";
  if (text.size() < kPrefix.size() + 2 || text.substr(0, kPrefix.size()) != kPrefix ||
      text.back() != ']')
    return false;
  uint64_t value = 0;
  if (!TextScan::ParseWord(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), value))
    return false;
  inode = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

StatusCode AddMetadataToConnections(std::vector<NetworkConnection>& list) {
  std::unordered_map<uint32_t, InodeRows> wanted;
  for (NetworkConnection& row : list) {
    if (row.hasPid && row.hasUid && row.hasFd) continue;
    if (!row.hasInode || row.inode == 0) continue;
    wanted[row.inode].rows.push_back(&row);
  }
  if (wanted.empty()) {
    NV_LOG(LogDebug, "AddMetadataToConnections(): connections were already enriched");
    return StatusCode::Success;
  }

  const std::string procRoot = HostPaths::Get("/proc");
  DIR* proc = opendir(procRoot.c_str());
  if (proc == nullptr) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  size_t left = wanted.size();
  std::string fdDir;
  std::string link;
  while (left > 0) {
    struct dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    int32_t pid = 0;
    if (!ParseDecimal32(entry->d_name, pid)) {
      NV_LOG(LogDebug, "Not a /proc/<pid> directory: %s", entry->d_name);
      continue;
    }
    fdDir = procRoot + "/" + entry->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) {
      NV_LOG(LogError, "Directory [%s] does not exist?!", fdDir.c_str());
      continue;
    }
    while (left > 0) {
      struct dirent* fdEntry = readdir(fds);
      if (fdEntry == nullptr) break;
      if (fdEntry->d_name[0] == '.') continue;
      int32_t fd = 0;
      if (!ParseDecimal32(fdEntry->d_name, fd)) {
        NV_LOG(LogError, "Non-integer directory [%s] in [%s]", fdEntry->d_name, fdDir.c_str());
        continue;
      }
      link = fdDir + "/" + fdEntry->d_name;
      uint32_t inode = 0;
      if (!ReadSocketInode(link, inode)) continue;
      auto hit = wanted.find(inode);
      if (hit == wanted.end() || hit->second.matched) continue;
      struct stat info;
      if (stat(link.c_str(), &info) != 0) {
        NV_LOG(LogError, "Failed to stat [%s]", link.c_str());
        continue;
      }
      for (NetworkConnection* row : hit->second.rows) {
        row->hasPid = true;
        row->pid = pid;
        row->hasUid = true;
        row->uid = info.st_uid;
        row->hasFd = true;
        row->fd = fd;
      }
      hit->second.matched = true;
      --left;
    }
    closedir(fds);
  }
  closedir(proc);
  if (left > 0)
    NV_LOG(LogDebug, "AddMetadataToConnections(): failed to find matching pids for %d network connections",
           static_cast<int>(left));
  return StatusCode::Success;
}

}  // namespace PlatformNetwork
