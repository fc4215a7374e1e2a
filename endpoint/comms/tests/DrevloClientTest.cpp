#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "DrevloClient.h"
#include "support/DrevloTestServer.h"
#include "support/LogCapture.h"
#include "support/Socks5Server.h"
#include "support/TestPki.h"
#include "support/TlsServer.h"
#include "support/TransportFixture.h"

namespace {

using Comms::DataStreamDocument;
using Comms::DocumentList;
using Comms::DrevloClient;

std::shared_ptr<DataStreamDocument> DrevloDoc(const std::string& id, bool event = true,
                                        const std::string& text = "{\"a\":1}",
                                        const std::string& index = "logs-x-y") {
  auto document = std::make_shared<DataStreamDocument>();
  document->id = id;
  document->is_event = event;
  document->document = text;
  document->index = index;
  document->rejected = false;
  return document;
}

// Ids that sort in creation order, as the real ones do.
std::string IdOf(size_t n) {
  std::string digits = std::to_string(n);
  return std::string(24 - digits.size(), '0') + digits;
}

DocumentList Docs(size_t count, const std::string& text = "{\"a\":1}") {
  DocumentList out;
  for (size_t i = 0; i < count; ++i) out.push_back(DrevloDoc(IdOf(i + 1), true, text));
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

class DrevloClientTest : public TransportTest {
 protected:
  void TearDown() override {
    Comms::Transport::SetIoWaitSeconds(30);
    TransportTest::TearDown();
  }

  static std::shared_ptr<DrevloClient> ClientFor(std::vector<std::string> hosts,
                                                 uint32_t maxCount = 2048,
                                                 const TlsConfig& tls = TlsConfig()) {
    Comms::DrevloSettings settings;
    settings.hosts = std::move(hosts);
    settings.bulkMaxSize = maxCount;
    settings.tls = tls;
    return DrevloClient::Create(settings);
  }
};

TEST(DrevloFrameTest, GoldenFrameBytes) {
  std::string frame;
  DrevloClient::AppendJsonFrame(*DrevloDoc("1", true, "{\"a\":1}", "logs-x-y"), 7, frame);
  const std::string json = "{\"a\":1,\"@metadata\": { \"index\": \"logs-x-y\"} }";
  EXPECT_EQ(frame, Bytes({'2', 'J', 0, 0, 0, 7, 0, 0, 0, static_cast<int>(json.size())}) + json);

  frame.clear();
  DrevloClient::AppendJsonFrame(*DrevloDoc("1", true, "{\"b\":\"c\"}", "logs-\"q\\-y"), 0x01020304,
                                frame);
  const std::string escaped = "{\"b\":\"c\",\"@metadata\": { \"index\": \"logs-\\\"q\\\\-y\"} }";
  EXPECT_EQ(frame.substr(0, 10),
            Bytes({'2', 'J', 1, 2, 3, 4, 0, 0, 0, static_cast<int>(escaped.size())}));
  EXPECT_EQ(frame.substr(10), escaped);

  std::string wire;
  uint32_t count = 9;
  size_t uncompressed = 0;
  ASSERT_EQ(DrevloClient::FrameBatch(Docs(2), 2048, 3, wire, count, uncompressed), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(wire.substr(0, 8), Bytes({'2', 'W', 0, 0, 0, 2, '2', 'C'}));
  const uint32_t length = (uint8_t(wire[8]) << 24) | (uint8_t(wire[9]) << 16) |
                          (uint8_t(wire[10]) << 8) | uint8_t(wire[11]);
  ASSERT_EQ(wire.size(), 12 + length);
  std::string expected;
  DrevloClient::AppendJsonFrame(*Docs(1)[0], 1, expected);
  DrevloClient::AppendJsonFrame(*Docs(1)[0], 2, expected);
  EXPECT_EQ(Inflate(wire.substr(12)), expected);
  EXPECT_EQ(uncompressed, expected.size());
}

TEST(DrevloFrameTest, BatchLimits) {
  const std::string big = "{\"m\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}";
  struct Case {
    const char* name;
    DocumentList documents;
    uint32_t maxCount;
    uint32_t count;
  } cases[] = {
      {"count limit", Docs(3000), 2048, 2048},
      {"fewer than the limit", Docs(5), 2048, 5},
      {"size threshold passed by the last document", Docs(5, big), 2048, 3},
      {"max count 0", Docs(3), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire;
    uint32_t count = 99;
    size_t uncompressed = 0;
    ASSERT_EQ(DrevloClient::FrameBatch(c.documents, c.maxCount, 3, wire, count, uncompressed), 0);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(static_cast<uint8_t>(wire[5]) | (static_cast<uint8_t>(wire[4]) << 8), c.count);
    const std::string frames = Inflate(wire.substr(12));
    EXPECT_EQ(frames.size(), uncompressed);
    if (c.count == 0) {
      EXPECT_TRUE(frames.empty());
    }
  }
  std::string wire;
  uint32_t count = 0;
  size_t uncompressed = 0;
  LogCapture log;
  EXPECT_EQ(DrevloClient::FrameBatch(Docs(2), 10, 42, wire, count, uncompressed),
            StatusCode::CompressFailed);
}

TEST_F(DrevloClientTest, CreateNeedsAHost) {
  EXPECT_EQ(ClientFor({}), nullptr);
  auto client = ClientFor({"a:1", "b:2"}, 77);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->Name(), "Drevlo");
  EXPECT_EQ(client->Type(), Comms::OutputType::Drevlo);
  EXPECT_EQ(client->BatchSize(), 77u);
  EXPECT_EQ(client->HostCount(), 2u);
  EXPECT_EQ(client->CurrentHost(), "a:1");
}

TEST_F(DrevloClientTest, FullBatchAcknowledgedMovesToSentAndRaisesTheMark) {
  DrevloTestServer server;
  auto client = ClientFor({server.Address()});
  DocumentList pending = Docs(3000);
  pending[2047]->is_event = false;
  const std::string lastEvent = pending[2046]->id;
  DocumentList sent;
  std::string mark;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(sent.size(), 2048u);
  ASSERT_EQ(pending.size(), 952u);
  EXPECT_EQ(pending.front()->id, IdOf(2049));
  EXPECT_EQ(sent.front()->id, IdOf(1));
  EXPECT_EQ(mark, lastEvent);

  auto batches = server.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].window, 2048u);
  ASSERT_EQ(batches[0].sequences.size(), 2048u);
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(batches[0].sequences[i], i + 1);
  EXPECT_EQ(batches[0].payloads[5], "{\"a\":1,\"@metadata\": { \"index\": \"logs-x-y\"} }");

  // The rest follows on the same connection; a mark already above stays.
  sent.clear();
  mark = "zzz";
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(sent.size(), 952u);
  EXPECT_EQ(mark, "zzz");
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_EQ(server.Batches().at(1).sequences.front(), 1u);
}

TEST_F(DrevloClientTest, MarkTakesTheGreatestAcknowledgedEventOnly) {
  DrevloTestServer server;
  auto client = ClientFor({server.Address()});
  DocumentList pending{DrevloDoc(IdOf(10)), DrevloDoc(IdOf(30)), DrevloDoc(IdOf(40), false)};
  DocumentList sent;
  std::string mark = IdOf(20);
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(mark, IdOf(30));
}

TEST_F(DrevloClientTest, AcknowledgementSequences) {
  struct Case {
    const char* name;
    DrevloReply reply;
    int32_t status;
  } cases[] = {
      {"two reads", {{DrevloAck(2), DrevloAck(5)}}, 0},
      {"one past the batch", {{DrevloAck(6)}}, StatusCode::SendFailure},
      {"two acks in one read", {{DrevloAck(2) + DrevloAck(5)}}, StatusCode::CouldNotCreateAValidResponse},
      {"short read", {{Bytes({'2', 'A', 0})}, true}, StatusCode::CouldNotCreateAValidResponse},
      {"wrong version", {{DrevloAck(5, '1')}}, StatusCode::InvalidVersion},
      {"wrong type", {{DrevloAck(5, '2', 'W')}}, StatusCode::InvalidVersion},
      {"partial then close", {{DrevloAck(3)}, true}, StatusCode::UnableToConnectToOutputServer},
      {"close", {{}, true}, StatusCode::UnableToConnectToOutputServer},
      {"silence", {{}, false, true}, StatusCode::Timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent server is waited out; the others answer, if late on loaded cores.
    Comms::Transport::SetIoWaitSeconds(c.reply.silent ? 1 : 30);
    DrevloTestServer server([&](const DrevloBatch&, size_t) { return c.reply; });
    DrevloTestServer other;
    auto client = ClientFor({server.Address(), other.Address()}, 5);
    DocumentList pending = Docs(7);
    DocumentList sent;
    std::string mark;
    EXPECT_EQ(client->Send(pending, sent, mark), c.status);
    if (c.status == 0) {
      EXPECT_EQ(sent.size(), 5u);
      EXPECT_EQ(pending.size(), 2u);
      EXPECT_EQ(client->CurrentHostIndex(), 0u);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(pending.size(), 7u);
      EXPECT_TRUE(mark.empty());
      EXPECT_EQ(client->CurrentHostIndex(), 1u);
      EXPECT_EQ(client->Session().socket, nullptr);
    }
  }
}

TEST_F(DrevloClientTest, ReadsAtMost120Acknowledgements) {
  DrevloTestServer server([](const DrevloBatch&, size_t) {
    DrevloReply reply;
    for (int i = 0; i < 121; ++i) reply.writes.push_back(DrevloAck(1));
    reply.writes.push_back(DrevloAck(2));
    return reply;
  });
  auto client = ClientFor({server.Address()});
  DocumentList pending = Docs(2);
  DocumentList sent;
  std::string mark;
  EXPECT_EQ(client->Send(pending, sent, mark), StatusCode::SendFailure);
  EXPECT_EQ(pending.size(), 2u);
}

TEST_F(DrevloClientTest, BadArgumentsMoveToTheNextHost) {
  auto client = ClientFor({"127.0.0.1:1", "127.0.0.1:2"});
  DocumentList pending;
  DocumentList sent;
  std::string mark;
  EXPECT_EQ(client->Send(pending, sent, mark), StatusCode::InvalidParameter);
  EXPECT_EQ(client->CurrentHostIndex(), 1u);
  pending = Docs(1);
  sent = Docs(1);
  EXPECT_EQ(client->Send(pending, sent, mark), StatusCode::InvalidParameter);
  EXPECT_EQ(client->CurrentHostIndex(), 0u);
  EXPECT_EQ(pending.size(), 1u);

  DrevloTestServer server;
  auto single = ClientFor({server.Address()});
  int32_t status = -1;
  ASSERT_TRUE(single->IsAlive(status));
  ASSERT_NE(single->Session().socket, nullptr);
  single->NextHost();
  EXPECT_EQ(single->CurrentHostIndex(), 0u);
  EXPECT_EQ(single->Session().socket, nullptr);
}

TEST_F(DrevloClientTest, AliveCheckSendsAnEmptyWindow) {
  DrevloTestServer server;
  auto client = ClientFor({server.Address(), "127.0.0.1:" + std::to_string(ClosedPort())});
  int32_t status = -1;
  EXPECT_TRUE(client->IsAlive(status));
  EXPECT_EQ(status, 0);
  uint64_t http = 5;
  EXPECT_TRUE(client->IsAlive(http));
  EXPECT_EQ(http, 0u);
  ASSERT_TRUE(Eventually([&] { return server.Pings() == 2; }));
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_TRUE(server.Batches().empty());

  client->NextHost();
  std::string description;
  LogCapture log;
  EXPECT_FALSE(client->CheckHost(status, description));
  EXPECT_EQ(status, StatusCode::UnableToConnectToOutputServer);
  EXPECT_EQ(client->CurrentHostIndex(), 0u);
  EXPECT_EQ(log.Count("Drevlo IsAlive check failed, choosing next host"), 1u);
}

// Records the time-out of each connect and answers with a scripted status.
class ScriptedSocket : public Comms::Transport::TcpSocket {
 public:
  ScriptedSocket(const Comms::Transport::SocketConfig& socketConfig, std::vector<int>& timeouts,
                 int32_t answer)
      : TcpSocket(socketConfig), timeouts_(timeouts), answer_(answer) {}
  StatusCode Connect(int timeoutSeconds) override {
    timeouts_.push_back(timeoutSeconds);
    return answer_;
  }

 private:
  std::vector<int>& timeouts_;
  int32_t answer_;
};

TEST_F(DrevloClientTest, ConnectRetriesOnlyTimeOutsWithGrowingWaits) {
  struct Case {
    int32_t answer;
    std::vector<int> timeouts;
  } cases[] = {
      {StatusCode::Timeout, {3, 7, 15, 30}},
      {StatusCode::UnableToConnectToOutputServer, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto client = ClientFor({"drevlo.test:5044"});
    std::vector<int> timeouts;
    client->Session().makeSocket = [&](const Comms::Transport::SocketConfig& socketConfig) {
      return std::make_shared<ScriptedSocket>(socketConfig, timeouts, c.answer);
    };
    LogCapture log;
    EXPECT_EQ(client->Connect(), c.answer);
    EXPECT_EQ(timeouts, c.timeouts);
    EXPECT_EQ(client->Session().connectedHost, "drevlo.test:5044");
    EXPECT_EQ(log.Count(std::string("Failed to connect to Drevlo server at drevlo.test:5044: ") +
                        StatusCode::GetName(c.answer)),
              1u);
  }
}

TEST_F(DrevloClientTest, BatchesOverTls) {
  Issued ca = TestPki::MakeCa("drevlo CA");
  Issued leaf = TestPki::MakeLeaf("drevlo server", ca);
  DrevloTestServer server(nullptr, leaf.certPem, leaf.keyPem);
  TlsConfig tls;
  tls.enabled = true;
  ASSERT_EQ(tls.LoadCaBundle(ca.certPem), 0);
  auto client = ClientFor({server.Address()}, 2048, tls);
  DocumentList pending = Docs(10);
  DocumentList sent;
  std::string mark;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(sent.size(), 10u);
  EXPECT_EQ(client->Session().socket->Kind(), 2);
  ASSERT_EQ(server.Batches().size(), 1u);
  EXPECT_EQ(server.Batches()[0].payloads.size(), 10u);

  // A server the settings do not trust is never sent a document.
  Issued stranger = TestPki::MakeSelfSigned("stranger");
  DrevloTestServer untrusted(nullptr, stranger.certPem, stranger.keyPem);
  auto refused = ClientFor({untrusted.Address()}, 2048, tls);
  pending = Docs(3);
  sent.clear();
  EXPECT_EQ(refused->Send(pending, sent, mark), StatusCode::CertificateVerificationFailed);
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_TRUE(untrusted.Batches().empty());
  EXPECT_EQ(untrusted.Connections(), 1u);

  // A server that never answers the handshake times out each of the four attempts, each
  // after one handshake wait.
  Comms::Transport::SetIoWaitSeconds(1);
  auto silent = MakeSilentServer();
  auto waiting = ClientFor({silent->Address()}, 2048, tls);
  pending = Docs(3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiting->Send(pending, sent, mark), StatusCode::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
  EXPECT_EQ(pending.size(), 3u);
}

TEST_F(DrevloClientTest, BatchesThroughASocks5Proxy) {
  DrevloTestServer server;
  Socks5Server proxy;
  UseOutputProxy(proxy.Url());
  auto client = ClientFor({server.Address()});
  DocumentList pending = Docs(4);
  DocumentList sent;
  std::string mark;
  ASSERT_EQ(client->Send(pending, sent, mark), 0);
  EXPECT_EQ(sent.size(), 4u);
  ASSERT_EQ(proxy.Exchanges().size(), 1u);
  EXPECT_EQ(proxy.Exchanges()[0].port, std::stoi(server.Address().substr(10)));
  EXPECT_EQ(server.Batches().size(), 1u);
}

}  // namespace
