#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "StatusCode.h"

enum ConnectionFamily : int32_t {
  FamilyIPv4 = 1,
  FamilyIPv6 = 2,
  FamilyUnix = 3,
};

enum ConnectionProtocol : int32_t {
  ProtocolNone = 0,
  ProtocolTcp = 1,
  ProtocolUdp = 2,
  ProtocolIcmp = 3,
  ProtocolDatagram = 4,
  ProtocolStream = 5,
  ProtocolSeqPacket = 6,
  ProtocolRaw = 7,
  ProtocolRdm = 8,
  ProtocolDccp = 9,
  ProtocolPacket = 10,
};

enum ConnectionState : int32_t {
  StateNone = 0,
  StateEstablished = 1,
  StateSynSent = 2,
  StateSynReceived = 3,
  StateFinWait1 = 4,
  StateFinWait2 = 5,
  StateTimeWait = 6,
  StateClosed = 7,
  StateCloseWait = 8,
  StateLastAck = 9,
  StateClosing = 10,
  StateListen = 11,
  StateDeleteTcb = 12,
  StateConnecting = 13,
  StateIdle = 14,
  StateBound = 15,
};

// The printed form of a state; null for none and for a connecting unix socket.
const char* GetConnectionStateText(int32_t state);

// One socket-table row. Zero-filled before parsing; test each flag before its value.
// Addresses are in network byte order: IPv4 in the first 4 bytes, IPv6 in 16, a unix socket's
// path NUL-terminated (at most 107 characters).
struct NetworkConnection {
  int32_t family = 0;
  uint8_t localAddress[108] = {};
  uint8_t remoteAddress[108] = {};
  int32_t protocol = 0;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  bool hasState = false;
  int32_t state = 0;
  bool hasUid = false;
  uint32_t uid = 0;
  bool hasPid = false;
  int32_t pid = 0;
  bool hasInode = false;
  uint32_t inode = 0;
  bool hasFd = false;
  int32_t fd = 0;
  bool hasSocketAddress = false;
  uint64_t socketAddress = 0;
};

namespace PlatformNetwork {

// One row of an IPv4 (ipv6 false: the 32-bit address outputs are required) or IPv6 (the 16-byte
// outputs are required) TCP or UDP table. Header lines give InvalidInput.
StatusCode ParseProcNetLine(bool ipv6, const char* line, uint32_t* localIpv4, uint8_t* localIpv6,
                            uint16_t* localPort, uint32_t* remoteIpv4, uint8_t* remoteIpv6,
                            uint16_t* remotePort, int32_t* state, uint32_t* uid, uint32_t* inode,
                            uint64_t* socketAddress);

// Append one row per parsable line of a table's text (read up to its first NUL).
StatusCode ReadConnectionTable(std::vector<NetworkConnection>& list, bool tcp,
                               std::string_view content);
StatusCode ReadConnectionTable6(std::vector<NetworkConnection>& list, bool tcp,
                                std::string_view content);

StatusCode ReadTcpTable(std::vector<NetworkConnection>& list);
StatusCode ReadTcp6Table(std::vector<NetworkConnection>& list);
StatusCode ReadUdpTable(std::vector<NetworkConnection>& list);
StatusCode ReadUdp6Table(std::vector<NetworkConnection>& list);
StatusCode ReadUnixTable(std::vector<NetworkConnection>& list);

// Fills pid, uid and fd of the rows whose socket inode some process holds; the first process
// met wins. Processes that exit or close descriptors meanwhile are skipped.
StatusCode AddMetadataToConnections(std::vector<NetworkConnection>& list);

}  // namespace PlatformNetwork
