#include "Dialer.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "HttpTransport.h"
#include "Logp.h"

namespace agent::transport {

namespace {

class NullDriverImpl : public Driver {
 public:
  void Info(const std::string&, const std::string&) override {}
  void Warn(const std::string&, const std::string&) override {}
  void Fatal(const std::string&, const Error&) override {}
};

class TlsConn : public Conn {
 public:
  TlsConn(ConnPtr inner, SSL* ssl) : Conn(inner->Fd()), inner_(std::move(inner)), ssl_(ssl) {}
  ~TlsConn() override {
    SSL_free(ssl_);
    fd_ = -1;  // the inner connection closes the socket
  }
  SSL* Ssl() const override { return ssl_; }
  Result<size_t> Write(const std::string& bytes) override {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return Error::New("tls write failed");
    return static_cast<size_t>(n);
  }
  Result<std::string> Read(size_t most) override {
    std::string buffer(most, '\0');
    const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(most));
    if (n <= 0) return Error::New("EOF");
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  ConnPtr inner_;
  SSL* ssl_;
};

Error Errno(const std::string& what) { return Error::New(what + ": " + std::strerror(errno)); }

bool Supported(const std::string& network, bool tlsOnly) {
  static const char* const kAll[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  for (int i = 0; i < (tlsOnly ? 3 : 6); ++i) {
    if (network == kAll[i]) return true;
  }
  return false;
}

// Connects one socket to one numeric address, within the time-out.
Result<ConnPtr> ConnectNumeric(const ContextPtr& ctx, const std::string& network, const std::string& address,
                               std::chrono::nanoseconds timeout) {
  std::string host, port;
  if (Error e = SplitHostPort(address, host, port)) return e;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = network.rfind("udp", 0) == 0 ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_family = network.back() == '4' ? AF_INET : network.back() == '6' ? AF_INET6 : AF_UNSPEC;
  addrinfo* info = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &info); rc != 0)
    return Error::New("dial " + network + " " + address + ": " + gai_strerror(rc));
  const int fd = socket(info->ai_family, info->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, info->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(info);
    return Errno("dial " + network + " " + address);
  }
  auto conn = std::make_unique<Conn>(fd);
  const int rc = connect(fd, info->ai_addr, info->ai_addrlen);
  freeaddrinfo(info);
  if (rc != 0 && errno != EINPROGRESS) return Errno("dial " + network + " " + address);
  if (rc != 0) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (ctx && ctx->Done()) return Error::New("dial " + network + " " + address + ": operation was canceled");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (timeout.count() > 0 && left.count() <= 0) return Error::New("dial " + network + " " + address + ": i/o timeout");
      pollfd p{fd, POLLOUT, 0};
      const int wait = timeout.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), 50)) : 50;
      if (poll(&p, 1, wait) > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error::New("dial " + network + " " + address + ": " + std::strerror(err));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return conn;
}

std::string JoinAddress(const std::string& address, const std::string& port) {
  return address.find(':') != std::string::npos ? "[" + address + "]:" + port : address + ":" + port;
}

void SetDeadline(int fd, std::chrono::nanoseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000'000 / 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

Result<size_t> Conn::Write(const std::string& bytes) {
  const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return Errno("write");
  return static_cast<size_t>(n);
}

Result<std::string> Conn::Read(size_t most) {
  std::string buffer(most, '\0');
  const ssize_t n = recv(fd_, buffer.data(), most, 0);
  if (n < 0) return Errno("read");
  if (n == 0) return Error::New("EOF");
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::shared_ptr<Driver> NullDriver() {
  static const auto driver = std::make_shared<NullDriverImpl>();
  return driver;
}

Error SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New("address " + address + ": missing port in address");
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error::New("address " + address + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error::New("address " + address + ": too many colons in address");
  }
  return {};
}

Result<ConnPtr> DialWith(const ContextPtr& ctx, const PlainDial& dial, const std::string& network,
                         const std::string& host, const std::vector<std::string>& addresses,
                         const std::string& port) {
  if (addresses.empty()) return Error::New("no route to host " + host);
  if (addresses.size() == 1) return dial(ctx, network, JoinAddress(addresses[0], port));
  std::vector<std::string> order = addresses;
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::shuffle(order.begin(), order.end(), random);
  Error last;
  for (const auto& address : order) {
    auto conn = dial(ctx, network, JoinAddress(address, port));
    if (conn.ok() && conn.value()) return conn;
    last = conn.ok() ? Error() : conn.error();
  }
  return last ? last : Error::New("unable to connect to '" + host + "'");
}

DialerFunc NetDialer(std::chrono::nanoseconds timeout) { return TestNetDialer(NullDriver(), timeout); }

DialerFunc TestNetDialer(std::shared_ptr<Driver> driver, std::chrono::nanoseconds timeout) {
  return [driver, timeout](const ContextPtr& ctx, const std::string& network,
                           const std::string& address) -> Result<ConnPtr> {
    if (!Supported(network, false)) {
      Error error = Error::New("unsupported network type " + network);
      driver->Fatal("network type", error);
      return error;
    }
    std::string host, port;
    Error split = SplitHostPort(address, host, port);
    driver->Fatal("parse host", split);
    if (split) return split;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    std::vector<std::string> addresses;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &info);
    Error lookup = rc == 0 ? Error() : Error::New("lookup " + host + ": " + gai_strerror(rc));
    for (addrinfo* i = info; i; i = i->ai_next) {
      char text[NI_MAXHOST];
      if (getnameinfo(i->ai_addr, i->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 &&
          std::find(addresses.begin(), addresses.end(), text) == addresses.end())
        addresses.push_back(text);
    }
    if (info) freeaddrinfo(info);
    driver->Fatal("dns lookup", lookup);
    std::string joined;
    for (const auto& a : addresses) joined += (joined.empty() ? "" : ", ") + a;
    driver->Info("addresses", joined);
    if (lookup) {
      logp::NewLogger("transport").Warnf("DNS lookup failure \"" + host + "\": " + lookup.Message());
      return lookup;
    }
    return DialWith(ctx, [timeout](const ContextPtr& c, const std::string& n, const std::string& a) {
      return ConnectNumeric(c, n, a, timeout);
    }, network, host, addresses, port);
  };
}

DialerFunc TLSDialer(DialerFunc forward, std::shared_ptr<tlscommon::TLSConfig> config,
                     std::chrono::nanoseconds timeout) {
  return TestTLSDialer(NullDriver(), std::move(forward), std::move(config), timeout);
}

DialerFunc TestTLSDialer(std::shared_ptr<Driver> driver, DialerFunc forward,
                         std::shared_ptr<tlscommon::TLSConfig> config, std::chrono::nanoseconds timeout) {
  struct Cache {
    std::mutex mutex;
    std::string network;
    std::string address;
    tlscommon::SslCtxPtr layer;
  };
  auto cache = std::make_shared<Cache>();
  return [=](const ContextPtr& ctx, const std::string& network, const std::string& address) -> Result<ConnPtr> {
    if (!Supported(network, true)) return Error::New("unsupported network type " + network);
    std::string host, port;
    if (Error e = SplitHostPort(address, host, port)) return e;
    tlscommon::SslCtxPtr layer;
    {
      std::lock_guard lock(cache->mutex);
      if (!cache->layer || cache->network != network || cache->address != address) {
        auto built = tlscommon::BuildModuleClientConfig(config.get(), host);
        if (!built.ok()) return built.error();
        cache->network = network;
        cache->address = address;
        cache->layer = built.value();
      }
      layer = cache->layer;
    }
    return tlsDialWith(ctx, *driver, forward, network, address, timeout, layer, config.get());
  };
}

Result<ConnPtr> tlsDialWith(const ContextPtr& ctx, Driver& driver, const DialerFunc& dialer,
                            const std::string& network, const std::string& address,
                            std::chrono::nanoseconds timeout, const tlscommon::SslCtxPtr& layer,
                            const tlscommon::TLSConfig* config) {
  auto plain = dialer(ctx, network, address);
  if (!plain.ok()) return plain.error();
  std::string host, port;
  (void)SplitHostPort(address, host, port);
  SSL* ssl = SSL_new(layer.get());
  SSL_set_fd(ssl, plain.value()->Fd());
  if (!host.empty() && tlscommon::IsHostName(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  auto conn = std::make_unique<TlsConn>(std::move(plain.value()), ssl);
  if (timeout.count() > 0) {
    SetDeadline(conn->Fd(), timeout);
    driver.Fatal("timeout", Error());
  }
  if (config && config->verification == tlscommon::TLSVerificationMode::None) {
    driver.Warn("security", "server's certificate chain verification is disabled");
  } else {
    driver.Info("security", "server's certificate chain verification is enabled");
  }
  Error handshake;
  if (SSL_connect(ssl) != 1) {
    const std::string check = tlscommon::CheckError(ssl);
    char text[256] = "handshake failed";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    handshake = Error::New(check.empty() ? std::string(text) : check);
  }
  driver.Fatal("handshake", handshake);
  if (handshake) return handshake;
  if (timeout.count() > 0) SetDeadline(conn->Fd(), std::chrono::nanoseconds(0));
  if (Error error = postVerifyTLSConnection(driver, ssl, config)) return error;
  return ConnPtr(std::move(conn));
}

Error postVerifyTLSConnection(Driver& driver, SSL* ssl, const tlscommon::TLSConfig* config) {
  if (!SSL_is_init_finished(ssl)) {
    Error error = Error::New("incomplete handshake");
    driver.Fatal("incomplete handshake", error);
    return error;
  }
  const auto version = static_cast<tlscommon::TLSVersion>(SSL_version(ssl));
  driver.Info("TLS version", tlscommon::VersionString(version));
  if (!config) return {};
  Error error = tlscommon::CheckVersion(*config, version);
  driver.Fatal("TLS version", error);
  return error;
}

void UseDialers(trovex::HttpTransport::Settings& settings, std::shared_ptr<tlscommon::TLSConfig> config,
                std::chrono::nanoseconds timeout) {
  const DialerFunc dial = NetDialer(timeout);
  settings.connect = [dial](const std::string& host, int port, std::string& error) {
    auto conn = dial(trovex::Context::Background(), "tcp", JoinAddress(host, std::to_string(port)));
    if (!conn.ok()) {
      error = conn.error().Message();
      return -1;
    }
    return conn.value()->Release();
  };
  settings.tlsContext = [config](SSL_CTX* ctx, const std::string& host) {
    // The transport has turned its own checks off: settings that do not apply fail the connection.
    return !tlscommon::ApplyModuleClientConfig(ctx, config.get(), host);
  };
}

}  // namespace agent::transport
