#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Event.h"
#include "NetworkPerfWatcher.h"
#include "PlatformNetwork.h"
#include "SocketTable.h"
#include "support/ProbeRecordStream.h"

namespace {

namespace N = NetworkPerfWatcher;

constexpr uint64_t kInetRelease = 0xffffffff81a0c0d0ull;
constexpr uint64_t kOtherRelease = 0xffffffff81b00000ull;
constexpr int32_t kNetPid = 0x70006000;
constexpr int32_t kNetTid = kNetPid + 1;
constexpr uint64_t kListener = 0xffff888000001000ull;
constexpr uint64_t kClient = 0xffff888000002000ull;

uint32_t NetAddress(const char* text) { return inet_addr(text); }

enum class SocketLayout { New, Current, Legacy, Ipv6 };

// The six socket fields with the socket in the layout's pair and inet_release beside it.
ProbeRecord& SocketFields(ProbeRecord& r, SocketLayout layout, uint64_t socket) {
  for (SocketLayout pair : {SocketLayout::New, SocketLayout::Current, SocketLayout::Legacy}) {
    const bool here = pair == layout || (layout == SocketLayout::Ipv6 && pair == SocketLayout::Current);
    r.U64(here ? socket : 0x1234).U64(here && layout != SocketLayout::Ipv6 ? kInetRelease : kOtherRelease);
  }
  return r;
}

struct NetFixture : ::testing::Test {
  ProbeRecordStream stream;
  void SetUp() override {
    ASSERT_TRUE(stream.Ready());
    N::SetInetReleaseAddress(kInetRelease);
  }
  void TearDown() override { N::ClearOnStop(); }

  void Create(uint64_t socket, int64_t result = 0, SocketLayout layout = SocketLayout::Current,
              ReturnKind kind = ReturnKind::S32) {
    ProbeRecord r(kNetTid);
    SocketFields(r, layout, socket).S32(AF_INET).S32(SOCK_STREAM);
    stream.Send(N::OnSocketCreate, kNetPid, r);
    stream.Send(N::OnSocketCreateReturn, kNetPid, ProbeRecord::Return(kNetTid, result), kind);
  }
  void Bind(uint64_t socket, const char* address, uint16_t port) {
    ProbeRecord r(kNetTid);
    SocketFields(r, SocketLayout::Current, socket).U16(AF_INET).U16(htons(port)).U32(NetAddress(address));
    stream.Send(N::OnInetBind, kNetPid, r);
  }
  void BindHash(uint64_t socket, uint16_t port) {
    stream.Send(N::OnBindHash, kNetPid, ProbeRecord(kNetTid).U64(socket).U16(port));
  }
  void Listen(uint64_t socket, int64_t result) {
    ProbeRecord r(kNetTid);
    stream.Send(N::OnListen, kNetPid, SocketFields(r, SocketLayout::Current, socket));
    stream.SendReturn(N::OnListenReturn, kNetPid, kNetTid, result);
  }
  void Connect(uint64_t socket, const char* address, uint16_t port) {
    ProbeRecord r(kNetTid);
    SocketFields(r, SocketLayout::Current, socket).U16(AF_INET).U16(htons(port)).U32(NetAddress(address));
    stream.Send(N::OnConnect, kNetPid, r);
  }
  void Sequence(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort) {
    stream.Send(N::OnSequenceNumber, kNetPid,
                ProbeRecord(kNetTid).U32(NetAddress(local)).U32(NetAddress(remote)).U16(htons(localPort)).U16(htons(remotePort)));
  }
  void Send(uint64_t socket, int64_t bytes) {
    stream.Send(N::OnCurrentMss, kNetPid, ProbeRecord(kNetTid).U64(socket));
    stream.SendReturn(N::OnSendReturn, kNetPid, kNetTid, bytes);
  }
  void Read(uint64_t socket, int32_t bytes) {
    stream.Send(N::OnCleanupRbuf, kNetPid, ProbeRecord(kNetTid).U64(socket).S32(bytes));
  }
  void Close(uint64_t socket) {
    stream.Send(N::OnClose, kNetPid, ProbeRecord(kNetTid).U64(socket));
    stream.Send(N::OnCloseReturn, kNetPid, ProbeRecord(kNetTid).U64(0));
  }
  // An established outgoing connection of kClient.
  void Established() {
    Create(kClient);
    Connect(kClient, "127.0.0.9", 443);
    stream.SendReturn(N::OnConnectReturn, kNetPid, kNetTid, 0);
    SinkCapture::Clear();
  }
  static std::shared_ptr<NetworkEvent> Only() { return SinkCapture::Only<NetworkEvent>(); }
};

TEST(SocketTableTest, LeastRecentlyUsedEvictionCountsAndAtomicTake) {
  SocketTable table("SocketTableTest");
  for (uint64_t key = 1; key <= 250; ++key) table.Put(key, std::make_shared<PerfNetworkEvent>());
  ASSERT_NE(table.GetEvent(1), nullptr);             // 1 becomes the most recent
  table.Put(2, std::make_shared<PerfNetworkEvent>());  // replaces, evicts nothing
  EXPECT_EQ(table.Size(), 250u);
  table.Put(251, std::make_shared<PerfNetworkEvent>());
  EXPECT_EQ(table.Size(), 250u);
  EXPECT_FALSE(table.Contains(3));
  EXPECT_TRUE(table.Contains(1));
  EXPECT_TRUE(table.Contains(2));

  const auto hits = table.Hits();
  const auto misses = table.Misses();
  EXPECT_EQ(table.GetEvent(999), nullptr);
  EXPECT_EQ(table.TakeEvent(999), nullptr);
  EXPECT_EQ(table.Misses(), misses + 2);
  EXPECT_NE(table.TakeEvent(1), nullptr);
  EXPECT_EQ(table.Hits(), hits + 1);
  EXPECT_EQ(table.GetEvent(1), nullptr);
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Hits(), 0);
  EXPECT_EQ(table.Misses(), 0);
}

TEST_F(NetFixture, OnlyIpv4SocketsOfSuccessfulCreationsAreFollowed) {
  const struct {
    const char* what;
    SocketLayout layout;
    uint64_t socket;
    int64_t result;
    ReturnKind kind;
    bool followed;
  } cases[] = {
      {"newest layout", SocketLayout::New, 0x1000, 0, ReturnKind::S32, true},
      {"current layout", SocketLayout::Current, 0x2000, 0, ReturnKind::S32, true},
      {"legacy layout", SocketLayout::Legacy, 0x3000, 0, ReturnKind::S64, true},
      {"IPv6: another release routine", SocketLayout::Ipv6, 0x4000, 0, ReturnKind::S32, false},
      {"identity 0", SocketLayout::Current, 0, 0, ReturnKind::S32, false},
      {"socket() failed", SocketLayout::Current, 0x5000, -97, ReturnKind::S32, false},
      {"64-bit value with nonzero high half", SocketLayout::Current, 0x6000,
       static_cast<int64_t>(0x100000000ull), ReturnKind::U64, false},
      {"no value kind", SocketLayout::Current, 0x7000, 0, ReturnKind::NoValue, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Create(c.socket, c.result, c.layout, c.kind);
    const auto event = N::OpenSockets().GetEvent(c.socket);
    EXPECT_EQ(event != nullptr, c.followed);
    if (event) {
      EXPECT_EQ(event->GetNetworkTransport(), "tcp");
      EXPECT_EQ(event->GetSocketId(), c.socket);
    }
    // A return record of the wrong kind changes no table, so the entry waits for a real one.
    EXPECT_EQ(N::PendingCreates().Contains(kNetTid), c.kind == ReturnKind::NoValue);
    N::PendingCreates().Clear();
  }
  // Without the address of inet_release no socket matches.
  N::SetInetReleaseAddress(0);
  Create(0x8000);
  EXPECT_EQ(N::OpenSockets().GetEvent(0x8000), nullptr);
  EXPECT_TRUE(SinkCapture::Events().empty());
}

TEST_F(NetFixture, BindAndListenRegisterTheLocalSide) {
  Create(kListener);
  Bind(kListener, "0.0.0.0", 8080);
  BindHash(kListener, 8080);
  BindHash(kListener, 9999);  // a port is only taken when none is known
  auto event = N::OpenSockets().GetEvent(kListener);
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->HasDestinationAddress());
  EXPECT_EQ(event->GetDestinationPort(), 8080u);
  Bind(kListener, "127.0.0.1", 8080);
  EXPECT_EQ(event->GetDestinationIpAddress(), "127.0.0.1");
  EXPECT_EQ(event->GetDestinationAddress(), "127.0.0.1");

  Listen(kListener, 0);
  EXPECT_EQ(N::OpenSockets().GetEvent(kListener), nullptr);
  const auto listener = N::Listeners().GetEvent(kListener);
  ASSERT_EQ(listener, event);
  EXPECT_TRUE(listener->isListening);

  // A listen that fails is followed no more.
  Create(kListener + 8);
  Listen(kListener + 8, -98);
  EXPECT_EQ(N::OpenSockets().GetEvent(kListener + 8), nullptr);
  EXPECT_EQ(N::Listeners().GetEvent(kListener + 8), nullptr);
  EXPECT_TRUE(SinkCapture::Events().empty());
}

TEST_F(NetFixture, OutgoingConnectionsAreReportedOnceWithTheirPorts) {
  const struct {
    const char* what;
    int64_t result;
    const char* after;  // what the thread does next: "", "send", "read0", "read", "close"
    bool reported;
    bool counted;  // a counter is in Connections afterwards
  } cases[] = {
      {"blocking connect", 0, "", true, true},
      {"refused", -111, "", false, false},
      {"in progress, then a send", -115, "send", true, true},
      {"in progress, then a 0-byte read", -115, "read0", false, false},
      {"in progress, then a read", -115, "read", true, true},
      {"in progress, then a close of another socket", -115, "close", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    N::ClearOnStop();
    SinkCapture::Clear();
    Create(kClient);
    Connect(kClient, "127.0.0.9", 443);
    stream.Send(N::OnBindBucketCreate, kNetPid, ProbeRecord(kNetTid).U16(40000));
    Sequence("127.0.0.1", 40001, "127.0.0.9", 443);
    stream.SendReturn(N::OnConnectReturn, kNetPid, kNetTid, c.result);
    const std::string after = c.after;
    if (after == "send") Send(kClient, 10);
    if (after == "read0") Read(kClient, 0);
    if (after == "read") Read(kClient, 30);
    if (after == "close") Close(kClient + 64);
    const auto events = SinkCapture::Events();
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u);
    EXPECT_EQ(N::Connections().GetEvent(kClient) != nullptr, c.counted);
    if (c.result == -111) {
      EXPECT_NE(N::OpenSockets().GetEvent(kClient), nullptr);
    }
    if (!c.reported) continue;
    const auto event = Only();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetOpcode(), 12u);
    EXPECT_EQ(event->GetSocketId(), kClient);
    EXPECT_EQ(event->GetDestinationIpAddress(), "127.0.0.9");
    EXPECT_EQ(event->GetDestinationPort(), 443u);
    // The sequence number gives address and port together while the address is missing.
    EXPECT_EQ(event->GetSourcePort(), 40001u);
    EXPECT_EQ(event->GetSourceIpAddress(), "127.0.0.1");
    EXPECT_EQ(event->GetPid(), kNetPid);
  }
}

TEST_F(NetFixture, AConnectAfterBindLearnsTheBoundPortAgain) {
  Create(kClient);
  Bind(kClient, "127.0.0.1", 5555);
  Connect(kClient, "127.0.0.9", 80);
  Sequence("127.0.0.1", 5555, "127.0.0.9", 80);
  stream.SendReturn(N::OnConnectReturn, kNetPid, kNetTid, 0);
  const auto event = Only();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetDestinationIpAddress(), "127.0.0.9");
  EXPECT_EQ(event->GetDestinationPort(), 80u);
  EXPECT_EQ(event->GetSourcePort(), 5555u);

  // Without a usable sequence-number record the bucket's port stands, and only the first.
  SinkCapture::Clear();
  Create(kClient + 8);
  Connect(kClient + 8, "127.0.0.9", 80);
  stream.Send(N::OnBindBucketCreate, kNetPid, ProbeRecord(kNetTid).U16(40000));
  stream.Send(N::OnBindBucketCreate, kNetPid, ProbeRecord(kNetTid).U16(40002));
  Sequence("127.0.0.1", 0, "127.0.0.9", 80);
  stream.SendReturn(N::OnConnectReturn, kNetPid, kNetTid, 0);
  const auto second = Only();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->GetSourcePort(), 40000u);
  EXPECT_FALSE(second->HasSourceAddress());
}

TEST_F(NetFixture, DisconnectCarriesTheByteTotals) {
  Established();
  Send(kClient, 100);
  Send(kClient, 50);
  Send(kClient, -32);
  Read(kClient, 30);
  Read(kClient, 0);
  Close(kClient);
  auto event = Only();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetOpcode(), 13u);
  EXPECT_EQ(event->GetSocketId(), kClient);
  EXPECT_EQ(event->GetTotalOutBytes(), 150u);
  EXPECT_EQ(event->GetTotalInBytes(), 30u);
  EXPECT_EQ(N::Connections().GetEvent(kClient), nullptr);

  // No traffic: a disconnect without totals.
  N::ClearOnStop();
  Established();
  Close(kClient);
  event = Only();
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(event->HasTotalOutBytes());
  EXPECT_FALSE(event->HasTotalInBytes());

  // A socket known only as open reports nothing and is forgotten.
  SinkCapture::Clear();
  Create(kClient + 8);
  Close(kClient + 8);
  EXPECT_TRUE(SinkCapture::Events().empty());
  EXPECT_EQ(N::OpenSockets().GetEvent(kClient + 8), nullptr);
}

TEST_F(NetFixture, AcceptsReportTheListenerAndThePeer) {
  const struct {
    const char* what;
    uint64_t listener;
    bool peerAddress;
    int64_t result;
    bool reported;
  } cases[] = {
      {"with the peer's address", kListener, true, 5, true},
      {"without an address buffer", kListener, false, 5, true},
      {"on a listener not followed (IPv6)", kListener + 0x100, true, 5, false},
      {"the accept failed", kListener, true, -11, false},
  };
  Create(kListener);
  Bind(kListener, "127.0.0.1", 8080);
  Listen(kListener, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SinkCapture::Clear();
    // The request on the listener learns its local side from the sequence number.
    stream.Send(N::OnConnRequest, kNetPid, ProbeRecord(kNetTid).U64(c.listener));
    Sequence("127.0.0.1", 8080, "127.0.0.3", 51000);
    stream.Send(N::OnConnRequestReturn, kNetPid, ProbeRecord(kNetTid).U64(0));
    if (c.listener != kListener) N::Listeners().TakeEvent(c.listener);
    stream.Send(N::OnAcceptEntry, kNetPid, ProbeRecord(kNetTid).S32(3));
    stream.Send(N::OnCskAccept, kNetPid, ProbeRecord(kNetTid).U64(c.listener));
    stream.SendReturn(N::OnCskAcceptReturn, kNetPid, kNetTid, static_cast<int64_t>(kClient));
    if (c.peerAddress) {
      stream.Send(N::OnMoveAddrToUser, kNetPid, ProbeRecord(kNetTid).U16(htons(51000)).U32(NetAddress("127.0.0.3")));
    }
    stream.SendReturn(N::OnAcceptReturn, kNetPid, kNetTid, c.result);
    EXPECT_FALSE(N::PendingAccepts().Contains(kNetTid));
    if (!c.reported) {
      EXPECT_TRUE(SinkCapture::Events().empty());
      continue;
    }
    const auto event = Only();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetOpcode(), 15u);
    EXPECT_EQ(event->GetNetworkTransport(), "tcp");
    EXPECT_EQ(event->GetSocketId(), kClient);
    EXPECT_EQ(std::static_pointer_cast<PerfNetworkEvent>(event)->listeningSocketId, kListener);
    EXPECT_EQ(event->GetDestinationIpAddress(), "127.0.0.1");
    EXPECT_EQ(event->GetDestinationPort(), 8080u);
    EXPECT_EQ(event->HasSourceIpAddress(), c.peerAddress);
    EXPECT_EQ(event->HasSourcePort(), c.peerAddress);
    if (c.peerAddress) {
      EXPECT_EQ(event->GetSourceIpAddress(), "127.0.0.3");
      EXPECT_EQ(event->GetSourcePort(), 51000u);
    }
    EXPECT_NE(N::Connections().TakeEvent(kClient), nullptr);
  }
}

TEST_F(NetFixture, ShortRecordsChangeNoTable) {
  Create(kClient);
  ProbeRecord shortConnect(kNetTid);
  SocketFields(shortConnect, SocketLayout::Current, kClient).U16(AF_INET).U16(htons(80));
  stream.Send(N::OnConnect, kNetPid, shortConnect);
  EXPECT_NE(N::OpenSockets().GetEvent(kClient), nullptr);
  EXPECT_FALSE(N::PendingConnects().Contains(kNetTid));
  stream.Send(N::OnClose, kNetPid, ProbeRecord(kNetTid).U32(0));
  EXPECT_NE(N::OpenSockets().GetEvent(kClient), nullptr);
}

TEST_F(NetFixture, TheScanFindsALoopbackListener) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  N::ScanExistingSockets();
  close(listener);
  bool found = false;
  for (const auto& event : N::OpenSockets().Values()) {
    if (event->GetDestinationPort() != port) continue;
    found = true;
    EXPECT_TRUE(event->isListening);
    EXPECT_EQ(event->GetDestinationIpAddress(), "127.0.0.1");
    EXPECT_EQ(event->GetNetworkTransport(), "tcp");
  }
  EXPECT_TRUE(found);
  for (const auto& event : SinkCapture::Events()) {
    EXPECT_EQ(event->GetOpcode(), 2u);
  }
}

TEST(NetworkScanTest, UnconnectedSocketsGoToTheSinkAndConnectedOnesAreLeft) {
  SinkCapture sink;
  N::ClearOnStop();
  auto row = [](uint64_t socket, int32_t state, uint32_t remote, uint16_t remotePort, int32_t protocol) {
    NetworkConnection c;
    c.family = FamilyIPv4;
    c.protocol = protocol;
    c.hasSocketAddress = true;
    c.socketAddress = socket;
    c.hasState = protocol == ProtocolTcp;
    c.state = state;
    const uint32_t local = inet_addr("127.0.0.1");
    memcpy(c.localAddress, &local, 4);
    memcpy(c.remoteAddress, &remote, 4);
    c.localPort = 7000;
    c.remotePort = remotePort;
    c.hasPid = true;
    c.pid = kNetPid;
    return c;
  };
  N::ScanConnections({row(0x10, StateListen, 0, 0, ProtocolTcp), row(0x20, StateClosed, 0, 0, ProtocolTcp),
                      row(0x30, StateEstablished, inet_addr("127.0.0.2"), 9000, ProtocolTcp),
                      row(0x40, 0, 0, 0, ProtocolUdp)});
  const auto listener = N::OpenSockets().GetEvent(0x10);
  ASSERT_NE(listener, nullptr);
  EXPECT_TRUE(listener->isListening);
  EXPECT_EQ(listener->GetPid(), kNetPid);
  const auto event = SinkCapture::Only<NetworkEvent>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->GetSocketId(), 0x20u);
  EXPECT_EQ(event->GetOpcode(), 2u);
  EXPECT_EQ(event->GetDestinationPort(), 7000u);
  EXPECT_EQ(event->GetDestinationAddress(), "127.0.0.1");
  EXPECT_EQ(N::OpenSockets().Size(), 1u);
  N::ClearOnStop();
}

}  // namespace
