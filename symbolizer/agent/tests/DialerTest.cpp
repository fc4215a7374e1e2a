#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "Dialer.h"
#include "Pki.h"

namespace agent::transport {
namespace {

// A bare root without /etc/hosts has no name for the loopback address.
bool LocalhostResolves() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

constexpr const char kNoLocalhost[] = "the name localhost does not resolve here (no entry in /etc/hosts)";

using namespace std::chrono_literals;

// A listening TCP socket on a loopback address, serving each connection on its own thread.
class Listener {
 public:
  Listener(const std::string& ip, int port = 0, tlscommon::SslCtxPtr tls = nullptr) : tls_(std::move(tls)) {
    signal(SIGPIPE, SIG_IGN);
    const bool v6 = ip.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 16) == 0;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
    for (auto& t : served_) t.join();
  }
  bool Ok() const { return ok_; }
  int Port() const { return port_; }
  int Accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      served_.emplace_back([this, c] {
        if (tls_) {
          SSL* ssl = SSL_new(tls_.get());
          SSL_set_fd(ssl, c);
          if (SSL_accept(ssl) == 1) {
            char byte;
            SSL_read(ssl, &byte, 1);
          }
          SSL_free(ssl);
        }
        close(c);
      });
    }
  }
  std::vector<std::thread> served_;
  tlscommon::SslCtxPtr tls_;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

const auto kBackground = trovex::Context::Background();

TEST(DialWith, AddressesAndOrder) {
  Listener only("127.0.0.2");
  ASSERT_TRUE(only.Ok());
  const auto dialer = NetDialer(2s);
  const std::string port = std::to_string(only.Port());
  auto plain = [&](const ContextPtr& ctx, const std::string& network, const std::string& address) {
    return dialer(ctx, network, address);
  };
  // Only one of three addresses listens; every random order still connects.
  for (int i = 0; i < 12; ++i) {
    auto conn = DialWith(kBackground, plain, "tcp", "db.example", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, port);
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
  }
  auto none = DialWith(kBackground, plain, "tcp", "db.example", {"127.0.0.1", "127.0.0.3"}, port);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Message().find("Connection refused"), std::string::npos) << none.error().Message();
  EXPECT_EQ(DialWith(kBackground, plain, "tcp", "db.example", {}, port).error().Message(), "no route to host db.example");

  std::vector<std::string> dialed;
  auto record = [&](const ContextPtr&, const std::string&, const std::string& address) -> Result<ConnPtr> {
    dialed.push_back(address);
    return Error::New("refused");
  };
  (void)DialWith(kBackground, record, "tcp", "h", {"::1"}, "9200");
  (void)DialWith(kBackground, record, "tcp", "h", {"10.1.2.3"}, "9200");
  EXPECT_EQ(dialed, (std::vector<std::string>{"[::1]:9200", "10.1.2.3:9200"}));
  auto nothing = [](const ContextPtr&, const std::string&, const std::string&) -> Result<ConnPtr> {
    return ConnPtr();
  };
  EXPECT_EQ(DialWith(kBackground, nothing, "tcp", "h", {"a", "b"}, "1").error().Message(), "unable to connect to 'h'");
}

TEST(NetDialer, NetworksAndLiterals) {
  const auto dialer = NetDialer(2s);
  EXPECT_EQ(dialer(kBackground, "unix", "x:1").error().Message(), "unsupported network type unix");
  EXPECT_FALSE(dialer(kBackground, "tcp", "no-port").ok());
  Listener v4("127.0.0.1");
  EXPECT_TRUE(dialer(kBackground, "tcp", "127.0.0.1:" + std::to_string(v4.Port())).ok());
  const bool named = LocalhostResolves();
  if (named) {
    EXPECT_TRUE(dialer(kBackground, "tcp", "localhost:" + std::to_string(v4.Port())).ok());
  }
  EXPECT_TRUE(dialer(kBackground, "udp", "127.0.0.1:" + std::to_string(v4.Port())).ok()) << "udp needs no listener";
  Listener v6("::1");
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback";
  auto conn = dialer(kBackground, "tcp", "[::1]:" + std::to_string(v6.Port()));
  EXPECT_TRUE(conn.ok()) << conn.error().Message();
  if (!named) GTEST_SKIP() << kNoLocalhost;
}

class Recorder : public Driver {
 public:
  void Info(const std::string& name, const std::string& text) override { lines.push_back("info " + name + ": " + text); }
  void Warn(const std::string& name, const std::string& text) override { lines.push_back("warn " + name + ": " + text); }
  void Fatal(const std::string& name, const Error& error) override {
    lines.push_back("fatal " + name + ": " + (error ? error.Message() : "ok"));
  }
  std::vector<std::string> lines;
};

struct TlsWorld {
  testpeer::Pki pki;
  testpeer::KeyPair server = pki.Issue({"localhost", "127.0.0.1"}, false);
};

tlscommon::SslCtxPtr ServerCtx(const TlsWorld& w, tlscommon::TLSVersion only = 0) {
  tlscommon::TLSConfig config;
  config.certificate = tlscommon::LoadCertificate({w.server.certificate, w.server.key, "", ""}).value();
  if (only) config.versions = {only};
  return tlscommon::BuildServerConfig(&config, "").value();
}

TEST(TLSDialer, HandshakeVersionAndCache) {
  if (!LocalhostResolves()) GTEST_SKIP() << kNoLocalhost;
  TlsWorld w;
  Listener server("127.0.0.1", 0, ServerCtx(w));
  const std::string port = std::to_string(server.Port());
  auto config = std::make_shared<tlscommon::TLSConfig>();
  config->rootCAs = tlscommon::LoadCertificateAuthorities({w.pki.CaCertificate()}).pool;
  auto driver = std::make_shared<Recorder>();
  const auto dialer = TestTLSDialer(driver, NetDialer(2s), config, 2s);

  EXPECT_EQ(dialer(kBackground, "udp", "localhost:" + port).error().Message(), "unsupported network type udp");
  auto a = dialer(kBackground, "tcp", "localhost:" + port);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = dialer(kBackground, "tcp", "localhost:" + port);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(SSL_get_SSL_CTX(a.value()->Ssl()), SSL_get_SSL_CTX(b.value()->Ssl())) << "same address, same settings";
  auto c = dialer(kBackground, "tcp", "127.0.0.1:" + port);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_NE(SSL_get_SSL_CTX(a.value()->Ssl()), SSL_get_SSL_CTX(c.value()->Ssl()));
  EXPECT_NE(std::find(driver->lines.begin(), driver->lines.end(), "info TLS version: TLSv1.3"), driver->lines.end());
  EXPECT_NE(std::find(driver->lines.begin(), driver->lines.end(),
                      "info security: server's certificate chain verification is enabled"),
            driver->lines.end());
  EXPECT_EQ(a.value()->Write("x").value(), 1u);

  // The layer may negotiate what the settings do not list; the check afterwards refuses it.
  tlscommon::TLSConfig narrow = *config;
  narrow.versions = {0x0303};
  auto layer = tlscommon::BuildModuleClientConfig(config.get(), "localhost").value();
  auto refused = tlsDialWith(kBackground, *driver, NetDialer(2s), "tcp", "localhost:" + port, 2s, layer, &narrow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "tls version TLSv1.3 not configured");

  // And a server of the wrong authority fails the handshake.
  TlsWorld other;
  Listener stranger("127.0.0.1", 0, ServerCtx(other));
  auto failed = dialer(kBackground, "tcp", "localhost:" + std::to_string(stranger.Port()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message().rfind("x509: ", 0), 0u) << failed.error().Message();
}

}  // namespace
}  // namespace agent::transport

#include "TestServer.h"

namespace agent::transport {
namespace {

TEST(TransportHook, DatabaseTransportConnectsThroughTheDialers) {
  if (!LocalhostResolves()) GTEST_SKIP() << kNoLocalhost;
  const auto pki = trovex::testserver::MakePki();
  const auto other = trovex::testserver::MakePki("unrelated CA");
  trovex::testserver::Options tlsOptions;
  tlsOptions.certChainPem = pki.leafCertPem + pki.caCertPem;
  tlsOptions.keyPem = pki.leafKeyPem;
  auto tlsServer = trovex::testserver::Server::Start(tlsOptions);
  auto plainServer = trovex::testserver::Server::Start();

  struct Case {
    const char* name;
    std::string url;
    std::string roots;
    tlscommon::TLSVerificationMode mode;
    bool ok;
    std::vector<tlscommon::CipherSuite> suites;
  };
  const std::string tlsPort = std::to_string(tlsServer->Port());
  const Case cases[] = {
      {"plain", plainServer->Url() + "/", "", tlscommon::TLSVerificationMode::Full, true, {}},
      {"our CA, by name", "https://localhost:" + tlsPort + "/", pki.caCertPem, tlscommon::TLSVerificationMode::Full, true, {}},
      {"our CA, by address", "https://127.0.0.1:" + tlsPort + "/", pki.caCertPem, tlscommon::TLSVerificationMode::Full, true, {}},
      {"another CA", "https://localhost:" + tlsPort + "/", other.caCertPem, tlscommon::TLSVerificationMode::Full, false, {}},
      {"another CA, mode none", "https://localhost:" + tlsPort + "/", other.caCertPem, tlscommon::TLSVerificationMode::None, true, {}},
      {"another CA, strict", "https://localhost:" + tlsPort + "/", other.caCertPem, tlscommon::TLSVerificationMode::Strict, false, {}},
      {"our CA, strict", "https://localhost:" + tlsPort + "/", pki.caCertPem, tlscommon::TLSVerificationMode::Strict, true, {}},
      // RC4 is not in this TLS build: the settings do not apply, and nothing falls back.
      {"settings that do not apply", "https://localhost:" + tlsPort + "/", other.caCertPem,
       tlscommon::TLSVerificationMode::None, false, {0x0005}},
  };
  for (const auto& c : cases) {
    auto config = std::make_shared<tlscommon::TLSConfig>();
    config->verification = c.mode;
    config->cipherSuites = c.suites;
    if (!c.roots.empty()) config->rootCAs = tlscommon::LoadCertificateAuthorities({c.roots}).pool;
    trovex::HttpTransport::Settings settings;
    UseDialers(settings, config, 5s);
    int connects = 0;
    auto dial = settings.connect;
    settings.connect = [&](const std::string& host, int port, std::string& error) {
      ++connects;
      return dial(host, port, error);
    };
    trovex::HttpTransport transport(settings);
    trovex::HttpRequest request;
    request.url = trovex::Url::Parse(c.url).value();
    trovex::Reply reply = transport.RoundTrip(request);
    EXPECT_EQ(connects, 1) << c.name;
    EXPECT_EQ(!reply.error && reply.response && reply.response->statusCode == 200, c.ok)
        << c.name << ": " << (reply.error ? reply.error.Message() : "");
  }
  EXPECT_EQ(tlsServer->RequestCount(), 4u) << "refused handshakes send no request";

  // An address nothing listens on: the dialer's own error reaches the caller.
  trovex::HttpTransport::Settings settings;
  UseDialers(settings, nullptr, 2s);
  trovex::HttpTransport transport(settings);
  trovex::HttpRequest request;
  request.url = trovex::Url::Parse("http://127.0.0.1:1/").value();
  trovex::Reply reply = transport.RoundTrip(request);
  ASSERT_TRUE(reply.error);
  EXPECT_NE(reply.error.Message().find("Connection refused"), std::string::npos) << reply.error.Message();
}

}  // namespace
}  // namespace agent::transport
