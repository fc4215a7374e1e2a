#include <gtest/gtest.h>

#include "Condition.h"
#include "Socks5.h"
#include "support/LogCapture.h"
#include "support/TlsServer.h"
#include "support/TransportFixture.h"

namespace {

using Comms::Transport::TcpSocket;

class TcpSocketTest : public TransportTest {
 protected:
  void TearDown() override {
    Socks5::SetHostAliases({});
    StopEvent.Reset();
    TransportTest::TearDown();
  }
};

TEST_F(TcpSocketTest, EchoesAndReportsMisuse) {
  auto server = MakeEchoServer();
  TcpSocket socket(Config(server->Address()));
  EXPECT_EQ(socket.Kind(), 1);
  size_t count = 7;
  char buffer[8];
  EXPECT_EQ(socket.Send("x", 1, &count), StatusCode::NotConnected);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer, &count), StatusCode::InvalidState);

  ASSERT_EQ(socket.Connect(2), 0);
  EXPECT_TRUE(socket.IsConnected());
  EXPECT_EQ(Echo(socket, "over plain TCP"), "over plain TCP");
  EXPECT_EQ(socket.Send("x", 0, &count), StatusCode::InvalidParameter);

  // The first connection must be gone: the sequential server only then takes the second.
  ASSERT_EQ(socket.Connect(2), 0);
  EXPECT_EQ(Echo(socket, "again"), "again");
  EXPECT_EQ(server->Accepted(), 2u);
  socket.Close();
  EXPECT_FALSE(socket.IsConnected());
}

TEST_F(TcpSocketTest, PeerCloseAndStopEndIo) {
  LoopbackServer closer([](int, const std::atomic<bool>&) {});
  TcpSocket socket(Config(closer.Address()));
  ASSERT_EQ(socket.Connect(2), 0);
  char buffer[8];
  size_t received = 0;
  LogCapture log;
  EXPECT_EQ(socket.Receive(buffer, sizeof buffer, &received),
            StatusCode::UnableToConnectToOutputServer);
  EXPECT_EQ(log.Count("Attempt to read data from server at " + closer.Address() +
                      ", connection was closed"),
            1u);

  auto echo = MakeEchoServer();
  TcpSocket live(Config(echo->Address()));
  ASSERT_EQ(live.Connect(2), 0);
  StopEvent.SignalStop();
  size_t sent = 0;
  EXPECT_EQ(live.Send("x", 1, &sent), StatusCode::ShuttingDown);
  EXPECT_EQ(live.Receive(buffer, sizeof buffer, &received), StatusCode::ShuttingDown);
}

TEST_F(TcpSocketTest, ConnectFailures) {
  LoopbackServer hanging([](int, const std::atomic<bool>&) {}, false, 0);
  hanging.FillBacklog();
  const std::string port = std::to_string(hanging.Port());
  // The first address of the name never answers, the second refuses.
  Socks5::SetHostAliases({{"two.test", {"127.0.0.1", "::1"}}});
  struct Case {
    const char* name;
    std::string address;
    int32_t status;
    const char* logged;
  } cases[] = {
      {"empty address", "", StatusCode::InvalidConfiguration, "Socket address is empty"},
      {"refused", "127.0.0.1:" + std::to_string(ClosedPort()),
       StatusCode::UnableToConnectToOutputServer, "connection was closed"},
      {"never answered", "127.0.0.1:" + port, StatusCode::Timeout, "connection timed out."},
      {"time-out beats refusal", "two.test:" + port, StatusCode::Timeout,
       "connection timed out."},
      {"unknown host", "no-such-host.invalid:80", StatusCode::OpenSslFailure,
       "encountered an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TcpSocket socket(Config(c.address));
    EXPECT_EQ(socket.Connect(1), c.status);
    EXPECT_FALSE(socket.IsConnected());
    EXPECT_EQ(log.Count(c.logged), 1u);
  }
}

TEST_F(TcpSocketTest, FailedCandidatesGiveWayToTheNext) {
  auto server = MakeEchoServer();
  // An unknown name leaves the primary entry empty, so the candidates after it are tried.
  Route({"unknown", "output", "none"});
  for (const std::string& proxy :
       {"socks5://127.0.0.1:" + std::to_string(ClosedPort()), std::string("http://127.0.0.1:8080")}) {
    SCOPED_TRACE(proxy);
    ProxySettings::Instance().Set(2, proxy, false);
    Route({"unknown", "output", "none"});
    LogCapture log;
    TcpSocket socket(Config(server->Address()));
    ASSERT_EQ(socket.Connect(1), 0);
    EXPECT_EQ(Echo(socket, "direct"), "direct");
    EXPECT_EQ(log.Count("Failed to connect to Drevlo server at [" + server->Address() +
                        "] via proxy [" + proxy + "]"),
              1u);
  }

  LogCapture log;
  UseOutputProxy("socks5://user:secret@127.0.0.1:" + std::to_string(ClosedPort()));
  TcpSocket socket(Config(server->Address()));
  EXPECT_EQ(socket.Connect(1), StatusCode::UnableToConnectToOutputServer);
  EXPECT_EQ(log.Count("via proxy [socks5://user:*****@127.0.0.1"), 1u);
  EXPECT_EQ(log.Count("secret"), 0u);
}

}  // namespace
