#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "StatusCode.h"
#include "TlsConfig.h"

typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Comms::Transport {

struct SocketConfig {
  // "host:port"; an IPv6 host in square brackets.
  std::string address;
  TlsConfig tls;
};

// A byte-stream connection of the output. Non-blocking underneath; each wait is bounded.
class SocketIface {
 public:
  virtual ~SocketIface() = default;
  virtual std::string LastErrorText() const = 0;
  virtual int Kind() const = 0;
  virtual bool IsConnected() const = 0;
  virtual StatusCode Connect(int timeoutSeconds) = 0;
  // Writes all bytes or fails; sent counts what went out, also on failure.
  virtual StatusCode Send(const char* data, size_t length, size_t* sent) = 0;
  // One read of 1 to capacity bytes.
  virtual StatusCode Receive(void* buffer, size_t capacity, size_t* received) = 0;
  virtual void Close() = 0;
  virtual BIO* GetHandle() const = 0;
  virtual void ReleaseHandle() = 0;
  // Does not free a handle held before.
  virtual void SetHandle(BIO* handle) = 0;
  virtual void SetLastErrorText(const std::string& text) = 0;
  virtual void ClearLastErrorText() = 0;
  virtual StatusCode Validate() const = 0;
  virtual const SocketConfig& GetConfig() const = 0;
};

class TcpSocket : public SocketIface {
 public:
  explicit TcpSocket(const SocketConfig& config);
  ~TcpSocket() override;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  std::string LastErrorText() const override { return lastErrorText; }
  int Kind() const override { return 1; }
  bool IsConnected() const override { return GetHandle() != nullptr; }
  StatusCode Connect(int timeoutSeconds) override;
  StatusCode Send(const char* data, size_t length, size_t* sent) override;
  StatusCode Receive(void* buffer, size_t capacity, size_t* received) override;
  void Close() override { ReleaseHandle(); }
  BIO* GetHandle() const override { return handle; }
  void ReleaseHandle() override;
  void SetHandle(BIO* h) override;
  void SetLastErrorText(const std::string& text) override { lastErrorText = text; }
  void ClearLastErrorText() override { lastErrorText.clear(); }
  StatusCode Validate() const override;
  const SocketConfig& GetConfig() const override { return config; }

  // Keeps the thread's pending TLS-library errors as the last error text and logs the failure.
  StatusCode DescribeError(StatusCode status, const std::string& operation);

 protected:
  StatusCode SendWith(int mode, const char* name, const char* data, size_t length, size_t* sent);
  StatusCode ReceiveWith(int mode, const char* name, void* buffer, size_t capacity,
                         size_t* received);

  BIO* handle = nullptr;
  SocketConfig config;
  std::string lastErrorText;
};

class SslSocket : public TcpSocket {
 public:
  explicit SslSocket(const SocketConfig& socketConfig) : TcpSocket(socketConfig) {}
  ~SslSocket() override = default;

  int Kind() const override { return 2; }
  StatusCode Connect(int timeoutSeconds) override;
  StatusCode Send(const char* data, size_t length, size_t* sent) override;
  StatusCode Receive(void* buffer, size_t capacity, size_t* received) override;
  StatusCode Validate() const override;

  static StatusCode ReadClientCertificateNames(X509* cert, std::string& subject,
                                               std::string& issuer);
  // The verification callback; tls is the socket's own copy of its settings.
  static int VerifyPeerChain(X509_STORE_CTX* ctx, TlsConfig* tls);

 private:
  StatusCode ConnectTls();
};

// Wait modes after an I/O call that did not complete.
enum IoMode : int { TlsHandshake = 0, TlsRead = 1, TlsWrite = 2, PlainRead = 3, PlainWrite = 4 };
StatusCode WaitIoReady(BIO* bio, int mode, int result);
// Repeats op (positive on success) until it succeeds, waiting for readiness between tries; ends
// with ShuttingDown once the service stops.
StatusCode RetryIo(BIO* bio, int mode, const std::function<int()>& op);

// select on one descriptor: 1 ready in the direction, 2 only an exceptional condition, 0 time-out,
// -1 failure.
int SelectOne(int fd, bool write, uint32_t seconds);

// The wait of each TLS handshake step, send and receive; 30 s unless set.
void SetIoWaitSeconds(uint32_t seconds);
uint32_t GetIoWaitSeconds();

// The host and port of "host:port" or "[v6]:port", split as the TLS library does.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port);

}  // namespace Comms::Transport
