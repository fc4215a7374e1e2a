#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

struct TlsServerOptions {
  // Leaf first, then any chain certificates.
  std::string certChainPem;
  std::string keyPem;
  int minVersion = 0;
  int maxVersion = 0;
  std::string cipherList;
  std::string cipherSuites;
  std::string groups;
  // Client certificates are asked for and recorded, never judged.
  bool askClientCertificate = false;
  bool ipv6 = false;
};

// What one connection negotiated, and the bytes it echoed.
struct TlsSession {
  bool handshakeOk = false;
  std::string protocol;
  std::string cipher;
  int groupNid = 0;
  std::string serverName;
  std::string clientSubject;
  int clientChainLength = -1;
  std::string received;
};

// A loopback TLS echo server with a certificate made at run time.
class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();

  std::string Address() const { return server_->Address(); }
  uint16_t Port() const { return server_->Port(); }
  std::vector<TlsSession> Sessions();

 private:
  void Serve(int fd, const std::atomic<bool>& stopping);

  TlsServerOptions options_;
  struct ssl_ctx_st* ctx_ = nullptr;
  std::mutex lock_;
  std::vector<TlsSession> sessions_;
  std::unique_ptr<LoopbackServer> server_;
};

// A server context with the chain (leaf first) and key; throws when the key is unusable.
struct ssl_ctx_st* NewServerContext(const std::string& certChainPem, const std::string& keyPem);

// A plain echo server.
std::unique_ptr<LoopbackServer> MakeEchoServer(bool ipv6 = false);
// Accepts and never answers.
std::unique_ptr<LoopbackServer> MakeSilentServer();
