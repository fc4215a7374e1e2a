#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "EnrichmentCommon.h"
#include "NetworkEventEnrich.h"
#include "PlatformNetwork.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kNowNs = 1760000000ull * 1000000000ull;
constexpr uint64_t kNowTicks = kNowNs / 100 + EnrichmentCommon::kTicksTo1970;
constexpr uint64_t kMinuteTicks = 60ull * 10000000ull;

struct Endpoint {
  const char* ip;
  uint32_t port;
};

std::shared_ptr<NetworkEvent> Connection(uint32_t opcode, uint32_t probeKind, Endpoint source,
                                         Endpoint destination, uint64_t time = kNowTicks) {
  auto event = MakeNetworkEvent(true);
  event->CaptureSource = probeKind;
  event->SetOpcode(opcode);
  event->SetTimestamp(time);
  event->SetPid(10);
  if (source.ip != nullptr) {
    event->SetSourceIpAddress(std::string(source.ip));
    event->SetSourceAddress(std::string(source.ip));
    event->SetSourcePort(source.port);
  }
  if (destination.ip != nullptr) {
    event->SetDestinationIpAddress(std::string(destination.ip));
    event->SetDestinationAddress(std::string(destination.ip));
    event->SetDestinationPort(destination.port);
  }
  return event;
}

NetworkConnection Row(uint32_t inode, const char* local, uint16_t port) {
  NetworkConnection row;
  row.inode = inode;
  row.hasInode = true;
  uint32_t address = 0;
  inet_pton(AF_INET, local, &address);
  std::memcpy(row.localAddress, &address, sizeof address);
  row.localPort = port;
  return row;
}

struct Oriented {
  std::string source;
  uint32_t sourcePort;
  std::string destination;
  uint32_t destinationPort;
  std::string direction;
};

Oriented OrientationOf(const NetworkEvent& event) {
  return {event.GetSourceIpAddress(), event.GetSourcePort(), event.GetDestinationIpAddress(),
          event.GetDestinationPort(), event.GetNetworkDirection()};
}

void ExpectOriented(const NetworkEvent& event, const Oriented& expected) {
  const Oriented got = OrientationOf(event);
  EXPECT_EQ(got.source, expected.source);
  EXPECT_EQ(got.sourcePort, expected.sourcePort);
  EXPECT_EQ(got.destination, expected.destination);
  EXPECT_EQ(got.destinationPort, expected.destinationPort);
  EXPECT_EQ(got.direction, expected.direction);
  EXPECT_EQ(event.GetSourceAddress(), expected.source) << "address follows the ip";
  EXPECT_EQ(event.GetDestinationAddress(), expected.destination);
}

// eBPF-mode records carry the local side as source: a connect keeps it, an accept and the
// disconnect of an accepted connection show the remote side as source, the disconnect of a
// connection this host opened keeps its orientation and is egress.
TEST(NetworkEnrich, EbpfDirectionAndSwap) {
  const struct {
    const char* name;
    uint32_t open, close;
    Endpoint local, remote;
    Oriented opened, closed;
  } cases[] = {
      {"IPv4 connect", 12, 13, {"10.0.0.1", 5000}, {"93.184.216.34", 443},
       {"10.0.0.1", 5000, "93.184.216.34", 443, "egress"},
       {"10.0.0.1", 5000, "93.184.216.34", 443, "egress"}},
      {"IPv4 accept", 15, 13, {"10.0.0.1", 22}, {"10.0.0.9", 6000},
       {"10.0.0.9", 6000, "10.0.0.1", 22, "ingress"}, {"10.0.0.9", 6000, "10.0.0.1", 22, "ingress"}},
      {"IPv6 connect", 55, 56, {"fd00::1", 5000}, {"2001:db8::7", 443},
       {"fd00::1", 5000, "2001:db8::7", 443, "egress"}, {"fd00::1", 5000, "2001:db8::7", 443, "egress"}},
      {"IPv6 accept", 57, 56, {"fd00::1", 22}, {"2001:db8::9", 6000},
       {"2001:db8::9", 6000, "fd00::1", 22, "ingress"}, {"2001:db8::9", 6000, "fd00::1", 22, "ingress"}},
      {"IPv4-mapped addresses", 12, 56, {"::ffff:10.1.2.3", 5000}, {"::ffff:10.9.9.9", 80},
       {"10.1.2.3", 5000, "10.9.9.9", 80, "egress"}, {"10.1.2.3", 5000, "10.9.9.9", 80, "egress"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkEventEnrich enrich;
    auto opened = Connection(c.open, 2, c.local, c.remote);
    ASSERT_EQ(enrich.Enrich(opened, nullptr), 0);
    ExpectOriented(*opened, c.opened);
    auto closed = Connection(c.close, 2, c.local, c.remote);
    ASSERT_EQ(enrich.Enrich(closed, nullptr), 0);
    ExpectOriented(*closed, c.closed);
    EXPECT_EQ(enrich.ConnectionKeys().Size(), 0u) << "the disconnect takes its key";
  }
}

TEST(NetworkEnrich, EbpfEventsGetTheProcessContext) {
  NetworkEventEnrich enrich;
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetUniquePid(std::string("entity"));
  entry->SetProcessName(std::string("curl"));
  entry->SetCommandLine(std::string("curl x"));
  entry->SetOpcode(5);
  auto event = Connection(12, 2, {"10.0.0.1", 1}, {"10.0.0.2", 2});
  ASSERT_EQ(enrich.Enrich(event, entry), 0);
  EXPECT_EQ(event->GetUniquePid(), "entity");
  EXPECT_EQ(event->GetProcessName(), "curl");
  EXPECT_EQ(event->GetCommandLine(), "curl x");
  EXPECT_EQ(event->GetOpcode(), 12u) << "the event's own opcode is not copied";
  EXPECT_EQ(event->GetEventCategory().front(), "network");
}

// The kprobe path against the real table: a loopback connection's client socket, whose
// connect event lacks the local side.
TEST(NetworkEnrich, KprobeConnectGetsItsLocalEndpointFromProcNetTcp) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  length = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
  struct stat st {};
  ASSERT_EQ(fstat(client, &st), 0);

  NetworkEventEnrich enrich;
  auto connect = Connection(12, 1, {nullptr, 0}, {"127.0.0.1", ntohs(address.sin_port)});
  connect->SetSocketId(st.st_ino);
  ASSERT_EQ(enrich.Enrich(connect, nullptr), 0);
  EXPECT_EQ(connect->GetSourceIpAddress(), "127.0.0.1");
  EXPECT_EQ(connect->GetSourceAddress(), "127.0.0.1");
  EXPECT_EQ(connect->GetSourcePort(), ntohs(local.sin_port));
  EXPECT_EQ(connect->GetNetworkDirection(), "egress");
  close(client);
  close(server);
}

class KprobeSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    enrich_.SetClock([this] { return now_; });
    enrich_.SetTcpReader([this](std::vector<NetworkConnection>& rows) {
      ++reads_;
      rows = table_;
      return StatusCode::Success;
    });
  }
  NetworkEventEnrich enrich_;
  uint64_t now_ = kNowNs;
  std::vector<NetworkConnection> table_;
  int reads_ = 0;
};

TEST_F(KprobeSockets, AcceptThenDisconnectInheritsTheConnection) {
  table_ = {Row(0, "0.0.0.0", 1), Row(77, "10.0.0.1", 22)};
  auto entry = std::make_shared<ProcessCacheEntry>();
  entry->SetUniquePid(std::string("sshd-id"));
  auto accept = Connection(15, 1, {"10.0.0.9", 6000}, {nullptr, 0});
  accept->SetSocketId(77);
  accept->SetNetworkTransport(std::string("tcp"));
  ASSERT_EQ(enrich_.Enrich(accept, entry), 0);
  EXPECT_EQ(accept->GetDestinationIpAddress(), "10.0.0.1");
  EXPECT_EQ(accept->GetDestinationPort(), 22u);
  EXPECT_EQ(accept->GetNetworkDirection(), "ingress");
  EXPECT_EQ(accept->GetUniquePid(), "sshd-id");

  auto disconnect = MakeNetworkEvent(true);
  disconnect->CaptureSource = 1;
  disconnect->SetOpcode(13);
  disconnect->SetTimestamp(kNowTicks + 1);
  disconnect->SetSocketId(77);
  disconnect->SetTotalInBytes(1000);
  disconnect->SetTotalOutBytes(20);
  ASSERT_EQ(enrich_.Enrich(disconnect, nullptr), 0);
  EXPECT_EQ(disconnect->GetSourceIpAddress(), "10.0.0.9");
  EXPECT_EQ(disconnect->GetSourcePort(), 6000u);
  EXPECT_EQ(disconnect->GetDestinationAddress(), "10.0.0.1");
  EXPECT_EQ(disconnect->GetDestinationPort(), 22u);
  EXPECT_EQ(disconnect->GetNetworkTransport(), "tcp");
  EXPECT_EQ(disconnect->GetUniquePid(), "sshd-id");
  EXPECT_EQ(disconnect->GetNetworkDirection(), "ingress");
  EXPECT_EQ(disconnect->GetSourceBytes(), 1000u);
  EXPECT_EQ(disconnect->GetDestinationBytes(), 20u);
  EXPECT_FALSE(enrich_.Sockets().Contains(77));
}

TEST_F(KprobeSockets, RefusedEvents) {
  const struct {
    const char* name;
    uint32_t opcode;
    uint64_t socket;
    bool tracked;
    bool knownSocket;
    int32_t status;
    bool socketKept;
  } cases[] = {
      {"disconnect of an unknown socket", 13, 5, false, false, -7, false},
      {"disconnect the sources track", 13, 5, true, true, -9, false},
      {"another opcode", 14, 5, false, true, -9, true},
      {"an existing connection is remembered", 2, 5, false, false, -205, true},
      {"a connect without socket id", 12, 0, false, false, -7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enrich_.Sockets().Clear();
    if (c.knownSocket) enrich_.Sockets().Put(c.socket, MakeNetworkEvent(true));
    auto event = Connection(c.opcode, 1, {"10.0.0.1", 1}, {"10.0.0.2", 2});
    if (c.socket != 0) event->SetSocketId(c.socket);
    event->WatcherTracked = c.tracked;
    EXPECT_EQ(enrich_.Enrich(event, nullptr), c.status);
    EXPECT_EQ(enrich_.Sockets().Contains(c.socket), c.socketKept);
  }
}

TEST_F(KprobeSockets, ConnectWithRemoteSideMissingIsRefused) {
  table_ = {Row(8, "10.0.0.1", 4000)};
  auto connect = Connection(12, 1, {nullptr, 0}, {nullptr, 0});
  connect->SetSocketId(8);
  EXPECT_EQ(enrich_.Enrich(connect, nullptr), -37);
}

TEST_F(KprobeSockets, PruneAtMostOnceAMinute) {
  LogCapture log({LogInfo});
  table_ = {Row(1, "10.0.0.1", 1000)};
  auto gone = Connection(12, 1, {"10.0.0.1", 2000}, {"10.0.0.2", 80}, kNowTicks - kMinuteTicks);
  gone->SetSocketId(2);
  ASSERT_EQ(enrich_.Enrich(gone, nullptr), 0);  // local side known: no table read
  EXPECT_EQ(reads_, 0);

  // The clock follows the events; the socket ids count up from 101.
  const struct {
    const char* name;
    uint64_t eventTicks;
    std::vector<uint32_t> table;
    size_t pruneLines;
    bool goneKept;
  } steps[] = {
      {"first read sets the prune time a minute ahead", kNowTicks, {1}, 0, true},
      {"before it", kNowTicks + kMinuteTicks - 1, {1}, 0, true},
      {"after it: the vanished sockets go", kNowTicks + kMinuteTicks + 1, {1}, 1, false},
      {"again at once: nothing", kNowTicks + kMinuteTicks + 2, {1}, 1, false},
      {"a minute later, every socket still open", kNowTicks + 2 * kMinuteTicks + 5, {103, 104, 105},
       2, false},
  };
  uint64_t socket = 100;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    table_.clear();
    for (uint32_t inode : step.table) table_.push_back(Row(inode, "10.0.0.1", 1000));
    now_ = (step.eventTicks - EnrichmentCommon::kTicksTo1970) * 100;
    auto connect = Connection(12, 1, {nullptr, 0}, {"10.0.0.2", 80}, step.eventTicks);
    connect->SetSocketId(++socket);
    ASSERT_EQ(enrich_.Enrich(connect, nullptr), 0);
    EXPECT_EQ(log.Count("Pruned"), step.pruneLines);
    EXPECT_EQ(enrich_.Sockets().Contains(2), step.goneKept);
  }
  EXPECT_EQ(log.Count("Pruned 3 entries"), 1u) << "the vanished one and the two before the time";
  EXPECT_EQ(log.Count("Pruned 0 entries"), 1u);
}

TEST(NetworkEnrichBounds, FullTablesEvictTheLeastRecentlyUsed) {
  NetworkEventEnrich enrich(2);
  enrich.SetTcpReader([](std::vector<NetworkConnection>&) { return StatusCode::Success; });
  for (uint64_t socket = 1; socket <= 3; ++socket) {
    auto connect = Connection(12, 1, {"10.0.0.1", static_cast<uint32_t>(socket)}, {"10.0.0.2", 80});
    connect->SetSocketId(socket);
    ASSERT_EQ(enrich.Enrich(connect, nullptr), 0);
  }
  EXPECT_EQ(enrich.Sockets().Size(), 2u);
  EXPECT_FALSE(enrich.Sockets().Contains(1));
  EXPECT_TRUE(enrich.Sockets().Contains(3));
  for (uint32_t port = 1; port <= 3; ++port)
    ASSERT_EQ(enrich.Enrich(Connection(12, 2, {"10.0.0.1", port}, {"10.0.0.2", 80}), nullptr), 0);
  EXPECT_EQ(enrich.ConnectionKeys().Size(), 2u);
  EXPECT_FALSE(enrich.ConnectionKeys().Contains("10.0.0.1:1-10.0.0.2:80"));
  EXPECT_EQ(enrich.Sockets().Capacity(), 2u);
  EXPECT_EQ(NetworkEventEnrich::Global().Sockets().Capacity(), 100000u);
  EXPECT_EQ(NetworkEventEnrich::Global().ConnectionKeys().Capacity(), 100000u);
}

}  // namespace
