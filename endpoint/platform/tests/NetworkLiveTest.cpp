#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "PlatformNetwork.h"
#include "support/Sockets.h"

namespace {

const NetworkConnection* FindInode(const std::vector<NetworkConnection>& rows, uint32_t inode) {
  for (const NetworkConnection& row : rows)
    if (row.hasInode && row.inode == inode) return &row;
  return nullptr;
}

void ExpectOwnedBy(const NetworkConnection* row, int fd) {
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(row->hasPid);
  EXPECT_EQ(row->pid, getpid());
  EXPECT_TRUE(row->hasFd);
  EXPECT_EQ(row->fd, fd);
  EXPECT_TRUE(row->hasUid);
  EXPECT_EQ(row->uid, geteuid());
}

TEST(NetworkLive, OwnSocketsAreFoundWithPidAndDescriptor) {
  LoopbackSockets sockets;
  int listener = sockets.Listen();
  int client = -1, accepted = -1;
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(sockets.Connect(listener, client, accepted));
  int udp = sockets.BoundUdp();
  ASSERT_GE(udp, 0);

  std::vector<NetworkConnection> rows;
  ASSERT_EQ(PlatformNetwork::ReadTcpTable(rows), 0);
  ASSERT_EQ(PlatformNetwork::ReadUdpTable(rows), 0);
  ASSERT_EQ(PlatformNetwork::AddMetadataToConnections(rows), 0);

  const NetworkConnection* listening = FindInode(rows, LoopbackSockets::Inode(listener));
  ExpectOwnedBy(listening, listener);
  EXPECT_EQ(listening->state, StateListen);
  EXPECT_EQ(listening->localPort, LoopbackSockets::LocalPort(listener));
  const NetworkConnection* outgoing = FindInode(rows, LoopbackSockets::Inode(client));
  ExpectOwnedBy(outgoing, client);
  EXPECT_EQ(outgoing->state, StateEstablished);
  EXPECT_EQ(outgoing->remotePort, LoopbackSockets::LocalPort(listener));
  EXPECT_EQ(outgoing->localAddress[0], 127);
  ExpectOwnedBy(FindInode(rows, LoopbackSockets::Inode(accepted)), accepted);
  const NetworkConnection* datagram = FindInode(rows, LoopbackSockets::Inode(udp));
  ExpectOwnedBy(datagram, udp);
  EXPECT_EQ(datagram->protocol, ProtocolUdp);
  EXPECT_FALSE(datagram->hasState);
}

// Descriptors that open and close while /proc is walked must not end the walk.
TEST(NetworkLive, DescriptorsClosingDuringTheWalk) {
  LoopbackSockets sockets;
  int listener = sockets.Listen();
  ASSERT_GE(listener, 0);
  DescriptorChurn churn(SOCK_DGRAM);
  for (int round = 0; round < 50; ++round) {
    std::vector<NetworkConnection> rows;
    ASSERT_EQ(PlatformNetwork::ReadTcpTable(rows), 0);
    ASSERT_EQ(PlatformNetwork::ReadUdpTable(rows), 0);
    ASSERT_EQ(PlatformNetwork::AddMetadataToConnections(rows), 0);
    ExpectOwnedBy(FindInode(rows, LoopbackSockets::Inode(listener)), listener);
  }
}

TEST(NetworkLive, CompleteRowsAreNotWalkedAgain) {
  LoopbackSockets sockets;
  int listener = sockets.Listen();
  ASSERT_GE(listener, 0);
  std::vector<NetworkConnection> rows;
  ASSERT_EQ(PlatformNetwork::ReadTcpTable(rows), 0);
  ASSERT_EQ(PlatformNetwork::AddMetadataToConnections(rows), 0);
  // A row the walk left alone stays as it is; a found one keeps its owner.
  for (NetworkConnection& row : rows)
    if (!row.hasPid) row.inode = 0;
  NetworkConnection* own = nullptr;
  for (NetworkConnection& row : rows)
    if (row.inode == LoopbackSockets::Inode(listener)) own = &row;
  ASSERT_NE(own, nullptr);
  own->pid = -42;
  ASSERT_EQ(PlatformNetwork::AddMetadataToConnections(rows), 0);
  EXPECT_EQ(own->pid, -42);
}

TEST(NetworkLive, TwoRowsOfOneInodeShareTheOwner) {
  LoopbackSockets sockets;
  int listener = sockets.Listen();
  ASSERT_GE(listener, 0);
  std::vector<NetworkConnection> rows;
  ASSERT_EQ(PlatformNetwork::ReadTcpTable(rows), 0);
  const NetworkConnection* found = FindInode(rows, LoopbackSockets::Inode(listener));
  ASSERT_NE(found, nullptr);
  NetworkConnection copy = *found;
  NetworkConnection zero = *found;
  zero.inode = 0;
  rows.push_back(copy);
  rows.push_back(zero);
  ASSERT_EQ(PlatformNetwork::AddMetadataToConnections(rows), 0);
  ExpectOwnedBy(&rows[rows.size() - 2], listener);
  ExpectOwnedBy(FindInode(rows, LoopbackSockets::Inode(listener)), listener);
  EXPECT_FALSE(rows.back().hasPid);
}

}  // namespace
