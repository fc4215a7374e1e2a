#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Context.h"
#include "HttpTransport.h"
#include "TlsConfig.h"

namespace agent::transport {

using trovex::ContextPtr;
using trovex::Error;
using trovex::Result;

// One open connection: a socket, and the TLS session over it when there is one.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int Fd() const { return fd_; }
  virtual SSL* Ssl() const { return nullptr; }
  // Hands the socket over: the connection no longer closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  virtual Result<size_t> Write(const std::string& bytes);
  virtual Result<std::string> Read(size_t most);

 protected:
  int fd_;
};
using ConnPtr = std::unique_ptr<Conn>;

// Diagnostic reports of each step; the service passes the null driver.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual void Info(const std::string& name, const std::string& text) = 0;
  virtual void Warn(const std::string& name, const std::string& text) = 0;
  // error is none when the step succeeded.
  virtual void Fatal(const std::string& name, const Error& error) = 0;
};
std::shared_ptr<Driver> NullDriver();

using DialerFunc = std::function<Result<ConnPtr>(const ContextPtr& ctx, const std::string& network,
                                                 const std::string& address)>;

// Resolves the host itself and tries its addresses in random order.
DialerFunc NetDialer(std::chrono::nanoseconds timeout);
DialerFunc TestNetDialer(std::shared_ptr<Driver> driver, std::chrono::nanoseconds timeout);
// TLS over a connection of the forward dialer, with the settings built for the host.
DialerFunc TLSDialer(DialerFunc forward, std::shared_ptr<tlscommon::TLSConfig> config,
                     std::chrono::nanoseconds timeout);
DialerFunc TestTLSDialer(std::shared_ptr<Driver> driver, DialerFunc forward,
                         std::shared_ptr<tlscommon::TLSConfig> config, std::chrono::nanoseconds timeout);

using PlainDial = std::function<Result<ConnPtr>(const ContextPtr& ctx, const std::string& network,
                                                const std::string& address)>;
Result<ConnPtr> DialWith(const ContextPtr& ctx, const PlainDial& dial, const std::string& network,
                         const std::string& host, const std::vector<std::string>& addresses,
                         const std::string& port);
Result<ConnPtr> tlsDialWith(const ContextPtr& ctx, Driver& driver, const DialerFunc& dialer,
                            const std::string& network, const std::string& address,
                            std::chrono::nanoseconds timeout, const tlscommon::SslCtxPtr& layer,
                            const tlscommon::TLSConfig* config);
Error postVerifyTLSConnection(Driver& driver, SSL* ssl, const tlscommon::TLSConfig* config);

// The dialers as the connection hook of the database client's HTTP transport: the network
// dialer opens each connection, and the TLS settings built for the host decide the handshake,
// the negotiated version included.
void UseDialers(trovex::HttpTransport::Settings& settings, std::shared_ptr<tlscommon::TLSConfig> config,
                std::chrono::nanoseconds timeout);

// host and port of "host:port" or "[v6]:port".
Error SplitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace agent::transport
