#include "NetworkHelper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "HostPaths.h"
#include "support/Sockets.h"
#include "support/TestFiles.h"

namespace {

size_t CountFamily(const std::vector<NetworkConnection>& rows, int32_t family) {
  return static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [&](const NetworkConnection& r) {
    return r.family == family;
  }));
}

class HostRoot {
 public:
  explicit HostRoot(const std::string& root) { HostPaths::SetRoot(root); }
  ~HostRoot() { HostPaths::SetRoot(""); }
};

TEST(NetworkHelperFixture, TablesBySelector) {
  struct Case {
    const char* host;
    uint32_t tables;
    size_t ipv4, ipv6, unixRows;
  } cases[] = {
      {"host-ipv6", NetworkHelper::TablesAll, 6, 3, 7},
      {"host-ipv6", NetworkHelper::TablesIPv4, 6, 0, 0},
      {"host-ipv6", NetworkHelper::TablesTcp6, 6, 2, 0},
      {"host-ipv6", NetworkHelper::TablesUdp6 | NetworkHelper::TablesUnix, 6, 1, 7},
      {"host-ipv6", NetworkHelper::TablesIPv6, 6, 3, 0},
      // Without IPv6 tables the read goes on with the IPv4 and unix rows.
      {"host-ipv4", NetworkHelper::TablesAll, 6, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.tables));
    HostRoot root(DataPath(c.host));
    std::vector<NetworkConnection> rows;
    ASSERT_EQ(NetworkHelper::ReadConnections(c.tables, rows), 0);
    EXPECT_EQ(CountFamily(rows, FamilyIPv4), c.ipv4);
    EXPECT_EQ(CountFamily(rows, FamilyIPv6), c.ipv6);
    EXPECT_EQ(CountFamily(rows, FamilyUnix), c.unixRows);
    // The fixture host has no processes, so no row gets an owner.
    for (const NetworkConnection& row : rows) EXPECT_FALSE(row.hasPid);
  }
}

TEST(NetworkHelperFixture, UnixRows) {
  HostRoot root(DataPath("host-ipv4"));
  std::vector<NetworkConnection> rows;
  ASSERT_EQ(PlatformNetwork::ReadUnixTable(rows), 0);
  struct Expected {
    uint32_t inode;
    int32_t protocol;
    int32_t state;
    const char* path;
  } expected[] = {
      {20001, ProtocolStream, StateListen, "/run/systemd/private"},
      {20002, ProtocolStream, StateNone, "/tmp/unconnected"},
      {20003, ProtocolStream, StateEstablished, ""},
      {20004, ProtocolDatagram, StateEstablished, "@abstract"},
      {20005, ProtocolSeqPacket, StateConnecting, "/run/seq"},
      {20006, ProtocolStream, StateClosed, "/run/closing path"},
  };
  ASSERT_EQ(rows.size(), 7u);
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].family, FamilyUnix);
    EXPECT_TRUE(rows[i].hasState);
    EXPECT_TRUE(rows[i].hasInode);
    EXPECT_FALSE(rows[i].hasUid);
    EXPECT_FALSE(rows[i].hasSocketAddress);
    EXPECT_EQ(rows[i].inode, expected[i].inode);
    EXPECT_EQ(rows[i].protocol, expected[i].protocol);
    EXPECT_EQ(rows[i].state, expected[i].state);
    EXPECT_STREQ(reinterpret_cast<const char*>(rows[i].localAddress), expected[i].path);
    EXPECT_STREQ(reinterpret_cast<const char*>(rows[i].remoteAddress), expected[i].path);
  }
  // A path longer than 107 characters is cut to 107.
  const char* cut = reinterpret_cast<const char*>(rows[6].localAddress);
  EXPECT_EQ(strlen(cut), 107u);
  EXPECT_EQ(std::string(cut, 11), "/very/long/");
}

TEST(NetworkHelperFixture, MissingIpv4TableFails) {
  TempDir dir;
  dir.Write("proc/net/udp", "");
  HostRoot root(dir.Path());
  std::vector<NetworkConnection> rows;
  EXPECT_NE(NetworkHelper::ReadConnections(NetworkHelper::TablesAll, rows), 0);
}

TEST(NetworkHelperLive, EveryTableWithOwners) {
  LoopbackSockets sockets;
  int listener = sockets.Listen();
  ASSERT_GE(listener, 0);
  int listener6 = sockets.Listen(true);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

  std::vector<NetworkConnection> rows;
  ASSERT_EQ(NetworkHelper::ReadConnections(NetworkHelper::TablesAll, rows), 0);
  auto owned = [&](int fd) {
    for (const NetworkConnection& row : rows)
      if (row.hasInode && row.inode == LoopbackSockets::Inode(fd))
        return row.hasPid && row.pid == getpid() && row.hasFd && row.fd == fd;
    return false;
  };
  EXPECT_TRUE(owned(listener));
  EXPECT_TRUE(owned(pair[0]));
  EXPECT_TRUE(owned(pair[1]));
  if (listener6 >= 0) {
    EXPECT_TRUE(owned(listener6));
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(NetworkHelperLive, ActiveTcp4ConnectionsOfOneProcess) {
  LoopbackSockets sockets;
  int listener = sockets.Listen();
  int client = -1, accepted = -1;
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(sockets.Connect(listener, client, accepted));
  std::vector<NetworkHelper::Endpoint> endpoints;
  ASSERT_EQ(NetworkHelper::GetProcessActiveTcp4Connections(getpid(), endpoints), 0);
  const uint32_t loopback = 0x0100007f;
  const uint32_t serverPort = LoopbackSockets::LocalPort(listener);
  const uint32_t clientPort = LoopbackSockets::LocalPort(client);
  // Both ends of the pair are established; the listener is not reported.
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), NetworkHelper::Endpoint{serverPort, loopback}),
            endpoints.end());
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), NetworkHelper::Endpoint{clientPort, loopback}),
            endpoints.end());
  for (const NetworkHelper::Endpoint& endpoint : endpoints) EXPECT_NE(endpoint.first, 0u);

  std::vector<NetworkHelper::Endpoint> none;
  EXPECT_NE(NetworkHelper::GetProcessActiveTcp4Connections(999999999, none), 0);
  EXPECT_TRUE(none.empty());
}

TEST(NetworkHelperFixture, ProcessWithoutSocketsDoesNotReadTheTable) {
  TempDir dir;
  // No /proc/net/tcp under this root: reading it would fail.
  ASSERT_EQ(symlink("/dev/null", (dir.Write("proc/7/fd/.keep", ""), dir.Path() + "/proc/7/fd/0").c_str()), 0);
  ASSERT_EQ(symlink("socket:[]", (dir.Path() + "/proc/7/fd/1").c_str()), 0);
  ASSERT_EQ(symlink("pipe:[99]", (dir.Path() + "/proc/7/fd/2").c_str()), 0);
  HostRoot root(dir.Path());
  std::vector<NetworkHelper::Endpoint> endpoints;
  EXPECT_EQ(NetworkHelper::GetProcessActiveTcp4Connections(7, endpoints), 0);
  EXPECT_TRUE(endpoints.empty());
}

// The peers isolation allows for a process: established TCP rows of both tables, a v4-mapped
// IPv6 peer as its IPv4 address, only sockets the process holds.
TEST(NetworkHelperFixture, ActiveConnectionsOfBothTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      // established to 192.0.2.2:443
      "   0: 0100000A:D431 020200C0:01BB 01 00000000:00000000 00:00000000 00000000     0        0 1001 1 0 20 4 30 10 -1\n"
      // listening
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1002 1 0 100 0 0 10 0\n"
      // established, but another process's socket
      "   2: 0100000A:D432 090200C0:01BB 01 00000000:00000000 00:00000000 00000000     0        0 2001 1 0 20 4 30 10 -1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      // established to ::ffff:192.0.2.3:8443
      "   0: 0000000000000000FFFF00000100000A:D433 0000000000000000FFFF0000030200C0:20FB 01 00000000:00000000 00:00000000 00000000     0        0 1003 1 0 20 4 30 10 -1\n"
      // established to 2001:db8::1
      "   1: B80D0120000000000000000002000000:D434 B80D0120000000000000000001000000:01BB 01 00000000:00000000 00:00000000 00000000     0        0 1004 1 0 20 4 30 10 -1\n"
      // connecting to ::ffff:192.0.2.4
      "   2: 0000000000000000FFFF00000100000A:D435 0000000000000000FFFF0000040200C0:01BB 02 00000000:00000000 00:00000000 00000000     0        0 1005 1 0 20 4 30 10 -1\n"
      // closing to ::ffff:192.0.2.5
      "   3: 0000000000000000FFFF00000100000A:D436 0000000000000000FFFF0000050200C0:01BB 08 00000000:00000000 00:00000000 00000000     0        0 1006 1 0 20 4 30 10 -1\n";
  const auto ipv4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address = 0;
    memcpy(&address, bytes, sizeof(address));
    return address;
  };
  struct Case {
    const char* name;
    bool withTcp6;
    std::vector<NetworkHelper::Endpoint> expected;
  } cases[] = {
      {"both tables", true, {{443, ipv4(192, 0, 2, 2)}, {8443, ipv4(192, 0, 2, 3)}}},
      {"a host without IPv6", false, {{443, ipv4(192, 0, 2, 2)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("proc/net/tcp", tcp);
    if (c.withTcp6) dir.Write("proc/net/tcp6", tcp6);
    dir.Write("proc/42/fd/.keep", "");
    for (int inode = 1001; inode <= 1006; ++inode) {
      const std::string link = dir.Path() + "/proc/42/fd/" + std::to_string(inode - 1000);
      ASSERT_EQ(symlink(("socket:[" + std::to_string(inode) + "]").c_str(), link.c_str()), 0);
    }
    HostRoot root(dir.Path());
    std::vector<NetworkHelper::Endpoint> endpoints;
    ASSERT_EQ(NetworkHelper::GetProcessActiveTcp4Connections(42, endpoints), 0);
    std::sort(endpoints.begin(), endpoints.end());
    std::vector<NetworkHelper::Endpoint> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(endpoints, expected);
  }
}

TEST(NetworkHelperFixture, EstablishedIpv4PeerOfARow) {
  const auto row = [](int32_t family, int32_t protocol, int32_t state, std::vector<uint8_t> remote) {
    NetworkConnection r;
    r.family = family;
    r.protocol = protocol;
    r.hasState = true;
    r.state = state;
    memcpy(r.remoteAddress, remote.data(), remote.size());
    return r;
  };
  const std::vector<uint8_t> v4 = {192, 0, 2, 7};
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 8};
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // ::192.0.2.9, the old v4-compatible form, is no IPv4 peer.
  const std::vector<uint8_t> compatible = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 9};
  struct Case {
    const char* name;
    NetworkConnection row;
    bool peer;
    uint8_t last;
  } cases[] = {
      {"IPv4 established", row(FamilyIPv4, ProtocolTcp, StateEstablished, v4), true, 7},
      {"v4-mapped established", row(FamilyIPv6, ProtocolTcp, StateEstablished, mapped), true, 8},
      {"IPv6 established", row(FamilyIPv6, ProtocolTcp, StateEstablished, v6), false, 0},
      {"v4-compatible", row(FamilyIPv6, ProtocolTcp, StateEstablished, compatible), false, 0},
      {"IPv4 connecting", row(FamilyIPv4, ProtocolTcp, StateSynSent, v4), false, 0},
      {"v4-mapped closing", row(FamilyIPv6, ProtocolTcp, StateCloseWait, mapped), false, 0},
      {"v4-mapped listening", row(FamilyIPv6, ProtocolTcp, StateListen, mapped), false, 0},
      {"UDP", row(FamilyIPv4, ProtocolUdp, StateEstablished, v4), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t address = 0;
    EXPECT_EQ(NetworkHelper::EstablishedIpv4Peer(c.row, address), c.peer);
    if (!c.peer) continue;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&address);
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], c.last);
  }
}

// Sockets opening and closing in the process while its descriptors are listed.
TEST(NetworkHelperLive, DescriptorsClosingDuringTheListing) {
  LoopbackSockets sockets;
  int listener = sockets.Listen();
  int client = -1, accepted = -1;
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(sockets.Connect(listener, client, accepted));
  DescriptorChurn churn(SOCK_STREAM);
  const NetworkHelper::Endpoint expected{LoopbackSockets::LocalPort(listener), 0x0100007fu};
  for (int round = 0; round < 100; ++round) {
    std::vector<NetworkHelper::Endpoint> endpoints;
    ASSERT_EQ(NetworkHelper::GetProcessActiveTcp4Connections(getpid(), endpoints), 0);
    ASSERT_NE(std::find(endpoints.begin(), endpoints.end(), expected), endpoints.end());
  }
}

TEST(NetworkHelperLive, HostName) {
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  std::string name;
  ASSERT_EQ(NetworkHelper::GetHostName(name), 0);
  EXPECT_EQ(name, expected);
}

}  // namespace
