#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

struct ssl_st;

struct HttpSeen {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines
  std::string body;  // as received (gzip bodies are not decoded)
};

struct HttpReply {
  int code = 200;
  std::string body;
  std::string extraHeaders;  // complete lines, each ending in CRLF
  // Above 0 the body goes out a byte at a time, this many milliseconds apart, as a slow server
  // sends it; the server's stop ends it.
  uint32_t dripMs = 0;
};

// A loopback HTTP/1.1 server that records requests and answers each from a script.
class HttpTestServer {
 public:
  using Script = std::function<HttpReply(const HttpSeen& request, size_t index)>;
  // With a certificate chain (leaf first) and key the server speaks TLS; port 0 takes a free one.
  explicit HttpTestServer(Script script, const std::string& certChainPem = "",
                          const std::string& keyPem = "", uint16_t port = 0);
  ~HttpTestServer();

  std::string Url() const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(server_->Port());
  }
  std::vector<HttpSeen> Seen();
  size_t Connections() const { return server_->Accepted(); }
  // Later requests are answered but not kept, so that long runs do not grow.
  void StopRecording() { recording_ = false; }

 private:
  void Serve(int fd, const std::atomic<bool>& stopping);
  void Exchange(int fd, ssl_st* ssl, const std::atomic<bool>& stopping);

  Script script_;
  void* tls_ = nullptr;  // SSL_CTX
  std::mutex mutex_;
  std::vector<HttpSeen> seen_;
  std::atomic<bool> recording_{true};
  size_t answered_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

// Header value of name (case-insensitive), empty when absent.
std::string HeaderValue(const std::string& head, const std::string& name);
std::string Gunzip(const std::string& data);
