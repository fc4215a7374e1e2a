#include <openssl/bio.h>
#include <openssl/err.h>
#include <unistd.h>

#include <functional>

#include "Condition.h"
#include "CryptoLib.h"
#include "Log.h"
#include "ProxySettings.h"
#include "Socks5.h"
#include "TraceStatus.h"
#include "TransportSocket.h"

namespace Comms::Transport {

StatusCode RetryIo(BIO* bio, int mode, const std::function<int()>& op) {
  if (bio == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  for (;;) {
    if (StopEvent.IsStopped()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
    const int result = op();
    if (result > 0) return 0;
    StatusCode status = WaitIoReady(bio, mode, result);
    if (status != 0) return status;
  }
}

bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  char* hostPart = nullptr;
  char* portPart = nullptr;
  host.clear();
  port.clear();
  if (BIO_parse_hostserv(address.c_str(), &hostPart, &portPart, BIO_PARSE_PRIO_HOST) != 1) {
    ERR_clear_error();
    return false;
  }
  if (hostPart != nullptr) host = hostPart;
  if (portPart != nullptr) port = portPart;
  OPENSSL_free(hostPart);
  OPENSSL_free(portPart);
  return true;
}

TcpSocket::TcpSocket(const SocketConfig& socketConfig) : config(socketConfig) {}

TcpSocket::~TcpSocket() { TcpSocket::ReleaseHandle(); }

void TcpSocket::ReleaseHandle() {
  if (handle == nullptr) return;
  BIO_free_all(handle);
  handle = nullptr;
}

void TcpSocket::SetHandle(BIO* h) {
  ClearLastErrorText();
  handle = h;
}

StatusCode TcpSocket::Validate() const {
  if (!config.address.empty()) return 0;
  NV_LOG(LogError, "Socket address is empty");
  return StatusCode::InvalidConfiguration;
}

StatusCode TcpSocket::DescribeError(StatusCode status, const std::string& operation) {
  SetLastErrorText(CryptoLib::GetErrorText());
  const char* op = operation.c_str();
  const char* address = config.address.c_str();
  switch (status) {
    case 0:
      break;
    case StatusCode::UnableToConnectToOutputServer:
      NV_LOG(LogError, "%s server at %s, connection was closed", op, address);
      break;
    case StatusCode::Timeout:
      NV_LOG(LogError, "%s server at %s, connection timed out.", op, address);
      break;
    case StatusCode::OpenSslFailure:
      NV_LOG(LogError, "%s server at %s encountered an error: %s", op, address,
             lastErrorText.c_str());
      break;
    case StatusCode::OpenSslSystemFailure:
      NV_LOG(LogError, "%s server at %s encountered a syscall error: %s", op, address,
             lastErrorText.c_str());
      break;
    default:
      NV_LOG(LogError, "%s server at %s encountered unexpected error: %s", op, address,
             StatusCode::GetName(status));
  }
  return status;
}

StatusCode TcpSocket::Connect(int timeoutSeconds) {
  StatusCode status = Validate();
  if (status == 0) {
    ClearLastErrorText();
    ReleaseHandle();
    ProxySettings& proxies = ProxySettings::Instance();
    int fd = -1;
    for (;;) {
      const std::string proxy = proxies.GetCurrent(ProxyKindOutput);
      Socks5 attempt(proxy, config.address);
      if (!proxy.empty()) status = attempt.ParseProxyUrl(proxy);
      if (status == 0) {
        SplitHostPort(config.address, attempt.destinationHost, attempt.destinationPort);
        if (attempt.mode == Socks5::Direct)
          status = attempt.OpenSocket(attempt.destinationHost, attempt.destinationPort,
                                      timeoutSeconds);
        else if (attempt.mode == Socks5::Resolved)
          status = attempt.ConnectResolved(timeoutSeconds);
        else
          status = attempt.ConnectByName(timeoutSeconds);
      }
      if (status == 0) {
        fd = attempt.TakeFd();
        proxies.RestartSelection(ProxyKindOutput);
        break;
      }
      NV_LOG(LogDebug, "Failed to connect to Drevlo server at [%s] via proxy [%s]: %s",
             config.address.c_str(), ProxySettings::MaskUrl(proxy).c_str(),
             StatusCode::GetName(status));
      attempt.CloseFd();
      if (!proxies.Advance(ProxyKindOutput)) {
        proxies.RestartSelection(ProxyKindOutput);
        break;
      }
      status = 0;
    }
    if (status == 0 && fd < 0) status = StatusCode::ExternalFailure;
    if (status == 0) {
      BIO* bio = BIO_new(BIO_s_socket());
      if (bio == nullptr) {
        close(fd);
        status = StatusCode::OpenSslFailure;
      } else {
        SetHandle(bio);
        BIO_set_fd(bio, fd, BIO_CLOSE);
        BIO_set_nbio(bio, 1);
        NV_LOG(LogTrace, "TcpSocket::Connect: %s", StatusCode::GetName(0));
        return 0;
      }
    }
  }
  ReleaseHandle();
  DescribeError(status, "Attempt to connect to");
  NV_LOG(LogTrace, "TcpSocket::Connect: %s", StatusCode::GetName(status));
  return status;
}

StatusCode TcpSocket::SendWith(int mode, const char* name, const char* data, size_t length,
                               size_t* sent) {
  if (sent != nullptr) *sent = 0;
  StatusCode status = 0;
  if (data == nullptr || sent == nullptr || length == 0) {
    status = StatusCode::InvalidParameter;
  } else if (!IsConnected()) {
    status = StatusCode::NotConnected;
  } else {
    size_t remaining = length;
    while (remaining > 0) {
      size_t written = 0;
      status = RetryIo(handle, mode, [&] {
        return BIO_write_ex(handle, data + (length - remaining), remaining, &written);
      });
      DescribeError(status, "Attempt to write data to");
      if (status != 0) break;
      if (written == 0) {
        status = StatusCode::IoError;
        break;
      }
      if (written < remaining)
        NV_LOG(LogTrace, "Partial write: sent %zu of %zu remaining bytes to %s", written,
               remaining, config.address.c_str());
      *sent += written;
      remaining -= written;
    }
  }
  NV_LOG(LogTrace, "%s::Send: %s", name, StatusCode::GetName(status));
  return status;
}

StatusCode TcpSocket::ReceiveWith(int mode, const char* name, void* buffer, size_t capacity,
                                  size_t* received) {
  StatusCode status = 0;
  if (handle == nullptr) {
    status = StatusCode::InvalidState;
  } else if (buffer == nullptr || received == nullptr || capacity == 0) {
    status = StatusCode::InvalidParameter;
  } else {
    *received = 0;
    status = RetryIo(handle, mode, [&] { return BIO_read_ex(handle, buffer, capacity, received); });
    DescribeError(status, "Attempt to read data from");
  }
  NV_LOG(LogTrace, "%s::Receive: %s", name, StatusCode::GetName(status));
  return status;
}

StatusCode TcpSocket::Send(const char* data, size_t length, size_t* sent) {
  return SendWith(PlainWrite, "TcpSocket", data, length, sent);
}

StatusCode TcpSocket::Receive(void* buffer, size_t capacity, size_t* received) {
  return ReceiveWith(PlainRead, "TcpSocket", buffer, capacity, received);
}

}  // namespace Comms::Transport
