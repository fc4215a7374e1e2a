#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DirectoryWalker.h"
#include "HostPaths.h"
#include "PlatformProcesses.h"
#include "StringTo.h"
#include "TraceStatus.h"

namespace PlatformProcesses {

namespace {

const char* FamilyText(int32_t family) {
  switch (family) {
    case FamilyIPv4: return "ipv4";
    case FamilyIPv6: return "ipv6";
    case FamilyUnix: return "unix";
    default: return "";
  }
}

const char* ProtocolText(int32_t protocol) {
  static const char* const kTexts[] = {"",       "tcp",       "udp", "icmp", "datagram", "stream",
                                       "seqpacket", "raw", "rdm",  "dccp",     "packet"};
  if (protocol < 0 || protocol >= static_cast<int32_t>(sizeof kTexts / sizeof kTexts[0]))
    return "";
  return kTexts[protocol];
}

std::string AddressText(int32_t family, const uint8_t* address) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (family) {
    case FamilyIPv4:
      snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
      return text;
    case FamilyIPv6:
      if (inet_ntop(AF_INET6, address, text, sizeof text) == nullptr) return "";
      return text;
    case FamilyUnix: {
      const char* path = reinterpret_cast<const char*>(address);
      if (path[0] == '\0' && path[1] != '\0')
        return "@" + std::string(path + 1, strnlen(path + 1, 107));
      return std::string(path, strnlen(path, 108));
    }
    default:
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
      return "";
  }
}

std::string OrUnknown(std::string text) { return text.empty() ? "unknown" : text; }

// The C library's split of a 64-bit device number.
long long Major(uint64_t device) {
  return static_cast<long long>(((device >> 8) & 0xfff) | ((device >> 32) & ~0xfffULL));
}
long long Minor(uint64_t device) {
  return static_cast<long long>((device & 0xff) | ((device >> 12) & ~0xffULL));
}

std::string DeviceText(uint64_t device, const std::string& target) {
  char numbers[48];
  snprintf(numbers, sizeof numbers, "(%d,%d) ", static_cast<int>(Major(device)),
           static_cast<int>(Minor(device)));
  return numbers + target;
}

}  // namespace

std::string DescribeSocket(ProcessQueryContext* context, uint64_t inode) {
  if (context == nullptr || !context->connectionsLoaded) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return "";
  }
  const auto found = context->connectionsByInode.find(inode);
  if (found == context->connectionsByInode.end()) return "";
  const NetworkConnection& connection = found->second;

  const char* stateText = connection.hasState ? GetConnectionStateText(connection.state) : nullptr;
  const std::string state = stateText != nullptr ? stateText : "UNKNOWN";
  const std::string family = OrUnknown(FamilyText(connection.family));
  const std::string protocol = OrUnknown(ProtocolText(connection.protocol));
  const std::string remote = OrUnknown(AddressText(connection.family, connection.remoteAddress));
  std::string line = state + " (" + family + "," + protocol + ") ";
  if (connection.family == FamilyUnix) return line + remote;

  const bool brackets = connection.family == FamilyIPv6;
  const std::string open = brackets ? "[" : "";
  const std::string close = brackets ? "]" : "";
  const std::string local = OrUnknown(AddressText(connection.family, connection.localAddress));
  const bool ports = connection.protocol == ProtocolTcp || connection.protocol == ProtocolUdp;
  const std::string localPort = ports ? std::to_string(connection.localPort) : "unknown";
  const std::string remotePort = ports ? std::to_string(connection.remotePort) : "unknown";
  return line + open + local + close + ":" + localPort + " <-> " + open + remote + close + ":" +
         remotePort;
}

void ReadOpenDescriptors(ProcessInfo& info, ProcessQueryContext* context) {
  if (context != nullptr) context->Load(DetailDescriptors);
  const std::string directory =
      HostPaths::Get("/proc/" + std::to_string(static_cast<uint64_t>(info.pid)) + "/fd");
  DirectoryWalker walker;
  if (PlatformDir::ReadDirectory(walker, directory, 0) != StatusCode::Success) return;
  info.openDescriptors.clear();

  DirectoryEntry entry;
  std::string target;
  for (;;) {
    const StatusCode status = PlatformDir::Walk(walker, entry);
    if (status == StatusCode::Completed) break;
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      break;
    }
    if (entry.fullPath.empty() || entry.fileName.empty()) {
      NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
      continue;
    }
    uint32_t number = 0;
    const StatusCode parsed =
        string_to_u32(entry.fileName.c_str(), entry.fileName.size(), &number);
    if (parsed != StatusCode::Success) {
      NV_TRACE_CLEANUP(parsed);
      continue;
    }
    struct stat st;
    if (stat(entry.fullPath.c_str(), &st) != 0) {
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
      continue;
    }
    ReadLinkTarget(entry.fullPath.c_str(), target);

    OpenDescriptor descriptor;
    descriptor.fd = number;
    switch (st.st_mode & S_IFMT) {
      case S_IFIFO:
        descriptor.kind = "namedPipe";
        descriptor.description = target;
        break;
      case S_IFCHR:
        descriptor.kind = "characterDevice";
        descriptor.description = DeviceText(st.st_rdev, target);
        break;
      case S_IFDIR:
        descriptor.kind = "directory";
        descriptor.description = target;
        break;
      case S_IFBLK:
        descriptor.kind = "blockDevice";
        descriptor.description = DeviceText(st.st_rdev, target);
        break;
      case S_IFREG:
        descriptor.kind = "file";
        descriptor.description = target;
        break;
      case S_IFLNK: {
        std::string next;
        ReadLinkTarget(target.c_str(), next);
        descriptor.kind = "symlink";
        descriptor.description = target + " -> " + next;
        break;
      }
      case S_IFSOCK:
        descriptor.kind = "socket";
        descriptor.description = DescribeSocket(context, st.st_ino);
        break;
      default:
        descriptor.description = target;
        break;
    }
    info.openDescriptors.insert(std::move(descriptor));
  }
}

}  // namespace PlatformProcesses
