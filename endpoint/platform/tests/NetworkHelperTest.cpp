#include "NetworkHelper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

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
