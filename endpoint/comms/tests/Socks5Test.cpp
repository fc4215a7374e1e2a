#include <gtest/gtest.h>

#include "Socks5.h"
#include "support/Localhost.h"
#include "support/LogCapture.h"
#include "support/Socks5Server.h"
#include "support/TestPki.h"
#include "support/TlsServer.h"
#include "support/TransportFixture.h"

namespace {

using Comms::Transport::TcpSocket;

TEST(Socks5UrlTest, ParsesSocksUrlsOnly) {
  struct Case {
    const char* url;
    int32_t status;
    uint8_t mode;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
  } cases[] = {
      {"socks5://me:pa:ss@proxy.test:1081", 0, Socks5::Resolved, "me", "pa:ss", "proxy.test",
       "1081"},
      {"socks5h://proxy.test", 0, Socks5::ByName, "", "", "proxy.test", "1080"},
      {"socks5://@proxy.test:99", 0, Socks5::Resolved, "", "", "proxy.test", "99"},
      {"socks5://solo@proxy.test:99", 0, Socks5::Resolved, "solo", "", "proxy.test", "99"},
      {"socks5://user:pw@", 0, Socks5::Resolved, "user", "pw", "", "1080"},
      {"SOCKS5://proxy.test:1080", StatusCode::InvalidOrUnsupportedProxyURL, 0, "", "", "", ""},
      {"http://proxy.test:3128", StatusCode::InvalidOrUnsupportedProxyURL, 0, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Socks5 context(c.url, "destination:1");
    EXPECT_EQ(context.ParseProxyUrl(c.url), c.status);
    EXPECT_EQ(context.mode, c.mode);
    EXPECT_EQ(context.user, c.user);
    EXPECT_EQ(context.password, c.password);
    EXPECT_EQ(context.proxyHost, c.host);
    EXPECT_EQ(context.proxyPort, c.port);
  }
  LogCapture log;
  Socks5 context("", "");
  EXPECT_NE(context.ParseProxyUrl("https://user:hidden@proxy.test"), 0);
  EXPECT_EQ(log.Count("not a valid SOCKS5 proxy URL: https://user:*****@proxy.test"), 1u);
  EXPECT_EQ(log.Count("hidden"), 0u);
}

class Socks5Test : public TransportTest {
 protected:
  void TearDown() override {
    Socks5::SetHostAliases({});
    TransportTest::TearDown();
  }
  std::unique_ptr<LoopbackServer> echo_ = MakeEchoServer();
  std::string echoPort_ = std::to_string(echo_->Port());
};

TEST_F(Socks5Test, RelaysInBothModes) {
  struct Case {
    const char* name;
    std::string scheme;
    std::string userInfo;
    std::string destination;
    Socks5Script script;
    std::vector<uint8_t> greeting;
    uint8_t addressType;
    std::vector<uint8_t> address;
  } cases[] = {
      {"by name", "socks5h", "", "localhost:" + echoPort_, Socks5Script(), {5, 1, 0}, 0x03,
       {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}},
      {"resolved, with a password", "socks5", "agent:s3cret", "localhost:" + echoPort_,
       [] {
         Socks5Script s;
         s.methodReply = {5, 2};
         return s;
       }(),
       {5, 2, 0, 2}, 0x01, {127, 0, 0, 1}},
      {"bound name of 20 bytes", "socks5h", "", "127.0.0.1:" + echoPort_,
       [] {
         Socks5Script s;
         s.boundType = 0x03;
         s.boundAddress = {20};
         for (int i = 0; i < 20; ++i) s.boundAddress.push_back('a');
         s.boundAddress.push_back(0x10);
         s.boundAddress.push_back(0x00);
         return s;
       }(),
       {5, 1, 0}, 0x03, {9, '1', '2', '7', '.', '0', '.', '0', '.', '1'}},
      {"bound IPv6 address", "socks5", "", "127.0.0.1:" + echoPort_,
       [] {
         Socks5Script s;
         s.boundType = 0x04;
         s.boundAddress.assign(18, 0);
         s.boundAddress[15] = 1;
         return s;
       }(),
       {5, 1, 0}, 0x01, {127, 0, 0, 1}},
  };
  const bool named = LocalhostResolves();
  std::vector<std::string> unnamed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!named && c.destination.rfind("localhost:", 0) == 0) {
      unnamed.push_back(c.name);
      continue;
    }
    Socks5Server proxy({c.script});
    UseOutputProxy(proxy.Url(c.scheme, c.userInfo));
    TcpSocket socket(Config(c.destination));
    ASSERT_EQ(socket.Connect(2), 0);
    // Any byte of the reply left unread would come back ahead of the echo.
    EXPECT_EQ(Echo(socket, "relayed"), "relayed");
    auto exchanges = proxy.Exchanges();
    ASSERT_FALSE(exchanges.empty());
    // Resolved here, localhost may give ::1 ahead of 127.0.0.1, where alone the echo listens:
    // each refused address is one exchange before the relayed one.
    if (c.scheme == "socks5h") {
      EXPECT_EQ(exchanges.size(), 1u);
    }
    for (size_t i = 0; i + 1 < exchanges.size(); ++i) {
      EXPECT_EQ(exchanges[i].addressType, 0x04);
    }
    const Socks5Exchange& relayed = exchanges.back();
    EXPECT_EQ(relayed.greeting, c.greeting);
    EXPECT_EQ(relayed.addressType, c.addressType);
    EXPECT_EQ(relayed.address, c.address);
    EXPECT_EQ(relayed.port, echo_->Port());
    EXPECT_EQ(relayed.authenticated, !c.userInfo.empty());
    if (!c.userInfo.empty()) {
      EXPECT_EQ(relayed.user, "agent");
      EXPECT_EQ(relayed.password, "s3cret");
    }
  }
  if (!unnamed.empty()) GTEST_SKIP() << kNoLocalhost << ": left out " << unnamed.size() << " cases";
}

TEST_F(Socks5Test, RefusedExchanges) {
  auto script = [](auto change) {
    Socks5Script s;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::string userInfo;
    Socks5Script script;
    int32_t status;
    const char* logged;
  } cases[] = {
      {"no acceptable method", "", script([](Socks5Script& s) { s.methodReply = {5, 0xFF}; }),
       StatusCode::SOCKS5HandshakeFailed, "no acceptable auth methods (255)"},
      {"method not offered", "", script([](Socks5Script& s) { s.methodReply = {5, 2}; }),
       StatusCode::SOCKS5HandshakeFailed, "no acceptable auth methods (2)"},
      {"wrong version", "", script([](Socks5Script& s) { s.methodReply = {4, 0}; }),
       StatusCode::SOCKS5HandshakeFailed, "expected version 5, received 4"},
      {"closed after the greeting", "", script([](Socks5Script& s) { s.closeAfterGreeting = true; }),
       StatusCode::SOCKS5HandshakeFailed, "expected version 5, received 0"},
      {"silent after the greeting", "",
       script([](Socks5Script& s) { s.silentAfterGreeting = true; }),
       StatusCode::SOCKS5HandshakeFailed, "SOCKS5 handshake failed, receive error: Timeout occurred"},
      {"password refused", "agent:wrong", script([](Socks5Script& s) {
         s.methodReply = {5, 2};
         s.authReply = {1, 1};
       }),
       StatusCode::SOCKS5AuthenticationFailed, "SOCKS5 authentication failed, received status 1"},
      {"unimplemented method", "agent:pw", script([](Socks5Script& s) { s.methodReply = {5, 1}; }),
       StatusCode::SOCKS5HandshakeFailed, "no acceptable auth methods (1)"},
      {"destination refused", "", script([](Socks5Script& s) { s.replyCode = 5; }),
       StatusCode::SOCKS5HandshakeFailed, "expected reply 0, received 5"},
  };
  for (const Case& c : cases) {
    for (const char* scheme : {"socks5", "socks5h"}) {
      SCOPED_TRACE(std::string(c.name) + " " + scheme);
      Socks5Server proxy({c.script});
      UseOutputProxy(proxy.Url(scheme, c.userInfo));
      LogCapture log;
      TcpSocket socket(Config("127.0.0.1:" + echoPort_));
      EXPECT_EQ(socket.Connect(1), c.status);
      EXPECT_FALSE(socket.IsConnected());
      EXPECT_EQ(log.Count(c.logged), 1u);
    }
  }
}

TEST_F(Socks5Test, UserNameLimits) {
  Socks5Script accepting;
  accepting.methodReply = {5, 2};
  accepting.relay = false;
  for (size_t length : {255u, 256u}) {
    SCOPED_TRACE(length);
    Socks5Server proxy({accepting});
    UseOutputProxy(proxy.Url("socks5h", std::string(length, 'u') + ":pw"));
    TcpSocket socket(Config("127.0.0.1:" + echoPort_));
    EXPECT_EQ(socket.Connect(1), length == 255 ? 0 : StatusCode::SOCKS5AuthenticationFailed);
    socket.Close();
    EXPECT_TRUE(Eventually([&] { return proxy.Exchanges().size() == 1; }));
    auto exchanges = proxy.Exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].user.size(), length == 255 ? 255u : 0u);
  }
}

TEST_F(Socks5Test, DestinationsTheProxyCannotBeAskedFor) {
  struct Case {
    const char* name;
    std::string destination;
    int32_t status;
  } cases[] = {
      {"host name of 256 bytes", std::string(256, 'h') + ":80", StatusCode::InvalidParameter},
      {"port with a leading zero", "localhost:080", StatusCode::InvalidInput},
      {"port above 65535", "localhost:65536", StatusCode::Overflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5Server proxy;
    UseOutputProxy(proxy.Url("socks5h"));
    TcpSocket socket(Config(c.destination));
    EXPECT_EQ(socket.Connect(1), c.status);
    EXPECT_TRUE(Eventually([&] { return proxy.Connections() == 1; })) << "the proxy was reached";
  }
}

TEST_F(Socks5Test, ResolvedModeTriesEachAddressThroughANewProxyConnection) {
  Socks5::SetHostAliases({{"two.test", {"127.0.0.1", "::1"}}});
  Socks5Script refusing;
  refusing.replyCode = 5;
  Socks5Script accepting;
  accepting.relay = false;
  Socks5Server proxy({refusing, accepting});
  UseOutputProxy(proxy.Url("socks5"));
  TcpSocket socket(Config("two.test:" + echoPort_));
  ASSERT_EQ(socket.Connect(1), 0);
  socket.Close();
  EXPECT_TRUE(Eventually([&] { return proxy.Exchanges().size() == 2; }));
  auto exchanges = proxy.Exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].addressType, 0x01);
  EXPECT_EQ(exchanges[1].addressType, 0x04);
  std::vector<uint8_t> loopback6(16, 0);
  loopback6[15] = 1;
  EXPECT_EQ(exchanges[1].address, loopback6);

  Socks5Server refusingAll({refusing});
  UseOutputProxy(refusingAll.Url("socks5"));
  TcpSocket refused(Config("two.test:" + echoPort_));
  EXPECT_EQ(refused.Connect(1), StatusCode::SOCKS5HandshakeFailed);
  EXPECT_TRUE(Eventually([&] { return refusingAll.Connections() == 2; }));
}

TEST_F(Socks5Test, TlsThroughTheProxy) {
  if (!LocalhostResolves()) GTEST_SKIP() << kNoLocalhost;
  const Issued ca = TestPki::MakeCa("proxied CA");
  const Issued leaf = TestPki::MakeLeaf("proxied server", ca);
  TlsServerOptions options;
  options.certChainPem = leaf.certPem;
  options.keyPem = leaf.keyPem;
  TlsServer server(options);
  Socks5Server proxy;
  UseOutputProxy(proxy.Url("socks5h"));
  TlsConfig tls;
  tls.enabled = true;
  ASSERT_EQ(tls.LoadCaBundle(ca.certPem), 0);
  Comms::Transport::SslSocket socket(Config("localhost:" + std::to_string(server.Port()), tls));
  ASSERT_EQ(socket.Connect(2), 0);
  EXPECT_EQ(Echo(socket, "tls via socks"), "tls via socks");
}

}  // namespace
