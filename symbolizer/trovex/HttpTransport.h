#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Http.h"

struct ssl_ctx_st;

namespace trovex {

// Sends one HTTP exchange.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Reply RoundTrip(HttpRequest& request) = 0;
  // The name of the dynamic type, for error texts.
  virtual std::string TypeName() const;
};

// The standard sender, over libcurl. Settings are changed only before the first exchange;
// Clone gives a sender with the same settings and connections of its own.
class HttpTransport : public RoundTripper {
 public:
  struct Settings {
    // PEM certificates that are the only trusted roots; absent: the system's roots.
    std::optional<std::string> caPem;
    // When set, new TLS connections are accepted by this fingerprint alone (see the dialer).
    std::optional<std::string> fingerprint;
    std::chrono::milliseconds connectTimeout{10000};
    // Connection hook (the agent libraries' dialers): connect opens each new connection to
    // host and port itself and returns its socket, or -1 with the error; tlsContext sets up the
    // TLS layer's context before each handshake and then alone decides on the peer (false
    // fails the connection).
    std::function<int(const std::string& host, int port, std::string& error)> connect;
    std::function<bool(ssl_ctx_st* ctx, const std::string& host)> tlsContext;
    // Absent: the environment's proxy variables; empty: no proxy at all; else the proxy's URL,
    // which the connection hook then dials instead of the server.
    std::optional<std::string> proxy;
  };

  HttpTransport();
  explicit HttpTransport(Settings settings);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  std::shared_ptr<HttpTransport> Clone() const;
  Settings& settings();
  const Settings& settings() const;

  Reply RoundTrip(HttpRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide default sender; New of the transport clones it.
std::shared_ptr<RoundTripper> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<RoundTripper> transport);

// True when the PEM text holds at least one certificate.
bool PemHoldsCertificate(const std::string& pem);

// Fingerprint check of one presented chain, exposed for tests: the lower-case or upper-case hex
// SHA-256 of a DER certificate.
std::string CertificateFingerprintOf(std::string_view der);

}  // namespace trovex
