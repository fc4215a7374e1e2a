#include "PlatformNetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Buffer.h"
#include "File.h"
#include "HostPaths.h"
#include "support/TestFiles.h"

namespace {

std::string Ipv4Text(const NetworkConnection& row, bool local) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, local ? row.localAddress : row.remoteAddress, text, sizeof(text));
  return text;
}

std::string Ipv6Text(const NetworkConnection& row, bool local) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, local ? row.localAddress : row.remoteAddress, text, sizeof(text));
  return text;
}

std::string Fixture(const char* relative) {
  Buffer content;
  EXPECT_EQ(File::ReadFile(DataPath(relative), content, false, 1 << 20), 0);
  return std::string(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
}

TEST(PlatformNetworkLine, Columns) {
  uint32_t local = 0, remote = 0, uid = 0, inode = 0;
  uint16_t lport = 0, rport = 0;
  int32_t state = 0;
  uint64_t socket = 0;
  ASSERT_EQ(PlatformNetwork::ParseProcNetLine(
                false,
                "   1: 0100007F:1F90 0500000A:01BB 01 00000000:00000000 00:00000000 00000000  "
                "1000        0 5121 1 ffff8881012a4000 20 4 30 10 -1",
                &local, nullptr, &lport, &remote, nullptr, &rport, &state, &uid, &inode, &socket),
            0);
  EXPECT_EQ(ntohl(local), 0x7f000001u);
  EXPECT_EQ(ntohl(remote), 0x0a000005u);
  EXPECT_EQ(lport, 8080);
  EXPECT_EQ(rport, 443);
  EXPECT_EQ(state, StateEstablished);
  EXPECT_EQ(uid, 1000u);
  EXPECT_EQ(inode, 5121u);
  EXPECT_EQ(socket, 0xffff8881012a4000u);

  uint8_t local6[16], remote6[16];
  const char* header = "  sl  local_address rem_address   st tx_queue";
  EXPECT_EQ(PlatformNetwork::ParseProcNetLine(false, header, &local, nullptr, &lport, &remote,
                                              nullptr, &rport, &state, &uid, &inode, &socket),
            StatusCode::InvalidInput);
  EXPECT_EQ(PlatformNetwork::ParseProcNetLine(false, "", &local, nullptr, &lport, &remote,
                                              nullptr, &rport, &state, &uid, &inode, &socket),
            StatusCode::InvalidInput);
  // An IPv4 line does not have the columns of an IPv6 one.
  EXPECT_EQ(PlatformNetwork::ParseProcNetLine(
                true, "   1: 0100007F:1F90 0500000A:01BB 01 00000000:00000000 00:00000000 0 0 0 1",
                nullptr, local6, &lport, nullptr, remote6, &rport, &state, &uid, &inode, &socket),
            StatusCode::InvalidInput);
  EXPECT_EQ(PlatformNetwork::ParseProcNetLine(true, "0: x", &local, nullptr, &lport, &remote,
                                              nullptr, &rport, &state, &uid, &inode, &socket),
            StatusCode::InvalidParameter);
  EXPECT_EQ(PlatformNetwork::ParseProcNetLine(false, "0: x", &local, nullptr, &lport, &remote,
                                              nullptr, &rport, &state, &uid, nullptr, &socket),
            StatusCode::InvalidParameter);
}

TEST(PlatformNetworkTable, Ipv4Tcp) {
  std::vector<NetworkConnection> rows;
  ASSERT_EQ(PlatformNetwork::ReadConnectionTable(rows, true, Fixture("host-ipv6/proc/net/tcp")), 0);
  // The header and the broken line are dropped.
  ASSERT_EQ(rows.size(), 5u);
  struct Expected {
    int32_t state;
    uint32_t inode;
  } expected[] = {{StateListen, 5120}, {StateEstablished, 5121}, {StateClosing, 5122},
                  {StateTimeWait, 0}, {StateNone, 5123}};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].family, FamilyIPv4);
    EXPECT_EQ(rows[i].protocol, ProtocolTcp);
    EXPECT_TRUE(rows[i].hasState && rows[i].hasUid && rows[i].hasInode && rows[i].hasSocketAddress);
    EXPECT_FALSE(rows[i].hasPid || rows[i].hasFd);
    EXPECT_EQ(rows[i].state, expected[i].state);
    EXPECT_EQ(rows[i].inode, expected[i].inode);
  }
  EXPECT_EQ(Ipv4Text(rows[1], true), "127.0.0.1");
  EXPECT_EQ(Ipv4Text(rows[1], false), "10.0.0.5");
  EXPECT_EQ(rows[1].remotePort, 443);
  EXPECT_EQ(rows[1].uid, 1000u);
}

TEST(PlatformNetworkTable, UdpHasNoState) {
  std::vector<NetworkConnection> rows;
  ASSERT_EQ(PlatformNetwork::ReadConnectionTable(rows, false, Fixture("host-ipv6/proc/net/udp")), 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].protocol, ProtocolUdp);
  EXPECT_FALSE(rows[0].hasState);
  EXPECT_EQ(rows[0].state, 0);
  EXPECT_EQ(rows[0].localPort, 68);
  EXPECT_EQ(rows[0].uid, 101u);
  EXPECT_EQ(rows[0].socketAddress, 0xffff888100aa0000u);
}

TEST(PlatformNetworkTable, Ipv6) {
  std::vector<NetworkConnection> rows;
  ASSERT_EQ(PlatformNetwork::ReadConnectionTable6(rows, true, Fixture("host-ipv6/proc/net/tcp6")), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].family, FamilyIPv6);
  EXPECT_EQ(Ipv6Text(rows[0], true), "::1");
  EXPECT_EQ(rows[0].state, StateListen);
  EXPECT_EQ(Ipv6Text(rows[1], true), "2001:db8::1");
  EXPECT_EQ(Ipv6Text(rows[1], false), "2001:db8::2");
  EXPECT_EQ(rows[1].localPort, 54321);
  EXPECT_EQ(rows[1].uid, 33u);
}

TEST(PlatformNetworkTable, EmptyContentAndAppending) {
  std::vector<NetworkConnection> rows(2);
  EXPECT_EQ(PlatformNetwork::ReadConnectionTable(rows, true, ""), StatusCode::InvalidParameter);
  std::string withNul = Fixture("host-ipv6/proc/net/udp");
  withNul.insert(withNul.find('\n') + 1, 1, '\0');
  EXPECT_EQ(PlatformNetwork::ReadConnectionTable(rows, false, withNul), 0);
  EXPECT_EQ(rows.size(), 2u);
  ASSERT_EQ(PlatformNetwork::ReadConnectionTable(rows, false, Fixture("host-ipv6/proc/net/udp")), 0);
  EXPECT_EQ(rows.size(), 3u);
}

TEST(PlatformNetworkTable, FilesUnderTheHostRoot) {
  HostPaths::SetRoot(DataPath("host-ipv4"));
  std::vector<NetworkConnection> rows;
  EXPECT_EQ(PlatformNetwork::ReadTcpTable(rows), 0);
  EXPECT_EQ(rows.size(), 5u);
  EXPECT_EQ(PlatformNetwork::ReadTcp6Table(rows), StatusCode::TheSystemDoesNotHaveIPv6Enabled);
  EXPECT_EQ(PlatformNetwork::ReadUdp6Table(rows), StatusCode::TheSystemDoesNotHaveIPv6Enabled);
  EXPECT_EQ(rows.size(), 5u);
  HostPaths::SetRoot(DataPath("no-such-host"));
  EXPECT_NE(PlatformNetwork::ReadUdpTable(rows), 0);
  HostPaths::SetRoot("");
}

TEST(PlatformNetworkState, Texts) {
  EXPECT_STREQ(GetConnectionStateText(StateListen), "LISTEN");
  EXPECT_STREQ(GetConnectionStateText(StateClosing), "CLOSING");
  EXPECT_STREQ(GetConnectionStateText(StateBound), "BOUND");
  EXPECT_EQ(GetConnectionStateText(StateConnecting), nullptr);
  EXPECT_EQ(GetConnectionStateText(StateNone), nullptr);
  EXPECT_EQ(GetConnectionStateText(16), nullptr);
}

}  // namespace
