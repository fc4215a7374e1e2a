#include "Socks5.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "Log.h"
#include "ProxySettings.h"
#include "StringLib.h"
#include "TraceStatus.h"
#include "TransportSocket.h"

namespace {

constexpr uint8_t kVersion = 0x05;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kUserPassword = 0x02;

// 1 ready in the direction, 0 time-out, -1 failure or only an exceptional condition.
int WaitReady(int fd, bool write, int timeoutSeconds) {
  const int ready = Comms::Transport::SelectOne(fd, write, static_cast<uint32_t>(timeoutSeconds));
  return ready == 2 ? -1 : ready;
}

StatusCode ConnectStatus(int error) {
  if (error == ETIMEDOUT) return StatusCode::Timeout;
  if (error == ECONNREFUSED) return StatusCode::UnableToConnectToOutputServer;
  return StatusCode::OpenSslFailure;
}

struct ResolvedAddress {
  int family;
  int socktype;
  int protocol;
  BIO_ADDR* address;
};

struct AddressList {
  std::vector<ResolvedAddress> entries;
  ~AddressList() {
    for (const ResolvedAddress& entry : entries) BIO_ADDR_free(entry.address);
  }
};

std::mutex aliasLock;
std::map<std::string, std::vector<std::string>> hostAliases;

bool LookupOne(const std::string& host, const std::string& port, AddressList& list) {
  BIO_ADDRINFO* head = nullptr;
  if (BIO_lookup_ex(host.c_str(), port.empty() ? nullptr : port.c_str(), BIO_LOOKUP_CLIENT,
                    AF_UNSPEC, SOCK_STREAM, 0, &head) != 1)
    return false;
  for (const BIO_ADDRINFO* ai = head; ai != nullptr; ai = BIO_ADDRINFO_next(ai)) {
    const BIO_ADDR* source = BIO_ADDRINFO_address(ai);
    size_t length = 0;
    BIO_ADDR_rawaddress(source, nullptr, &length);
    std::vector<unsigned char> raw(length);
    BIO_ADDR_rawaddress(source, raw.data(), &length);
    BIO_ADDR* copy = BIO_ADDR_new();
    if (copy == nullptr) break;
    BIO_ADDR_rawmake(copy, BIO_ADDR_family(source), raw.data(), length, BIO_ADDR_rawport(source));
    list.entries.push_back({BIO_ADDRINFO_family(ai), BIO_ADDRINFO_socktype(ai),
                            BIO_ADDRINFO_protocol(ai), copy});
  }
  BIO_ADDRINFO_free(head);
  return true;
}

bool Lookup(const std::string& host, const std::string& port, AddressList& list) {
  if (host.empty()) return false;
  std::vector<std::string> names{host};
  {
    std::lock_guard<std::mutex> guard(aliasLock);
    auto alias = hostAliases.find(host);
    if (alias != hostAliases.end()) names = alias->second;
  }
  for (const std::string& name : names)
    if (!LookupOne(name, port, list)) return false;
  return true;
}

}  // namespace

Socks5::Socks5(const std::string& url, const std::string& dest)
    : proxyUrl(url), destination(dest) {}

Socks5::~Socks5() { CloseFd(); }

int Socks5::TakeFd() {
  int taken = fd;
  fd = -1;
  return taken;
}

void Socks5::CloseFd() {
  if (fd >= 0) close(fd);
  fd = -1;
}

void Socks5::SetHostAliases(const std::map<std::string, std::vector<std::string>>& aliases) {
  std::lock_guard<std::mutex> guard(aliasLock);
  hostAliases = aliases;
}

StatusCode Socks5::ParseProxyUrl(const std::string& url) {
  std::string rest;
  if (url.rfind("socks5h://", 0) == 0) {
    mode = ByName;
    rest = url.substr(10);
  } else if (url.rfind("socks5://", 0) == 0) {
    mode = Resolved;
    rest = url.substr(9);
  } else {
    NV_LOG(LogError, "Provided proxy URL is not a valid SOCKS5 proxy URL: %s",
           ProxySettings::MaskUrl(url).c_str());
    NV_RETURN_TRACED(StatusCode::InvalidOrUnsupportedProxyURL);
  }
  size_t at = rest.find('@');
  if (at != std::string::npos) {
    std::string userInfo = rest.substr(0, at);
    size_t colon = userInfo.find(':');
    user = userInfo.substr(0, colon);
    password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  size_t colon = rest.find(':');
  if (colon == std::string::npos) {
    proxyHost = rest;
    proxyPort = "1080";
  } else {
    proxyHost = rest.substr(0, colon);
    proxyPort = rest.substr(colon + 1);
  }
  return 0;
}

StatusCode Socks5::OpenSocket(const std::string& host, const std::string& port,
                              int timeoutSeconds) {
  AddressList list;
  if (!Lookup(host, port, list)) {
    CloseFd();
    NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  }
  StatusCode status = 0;
  size_t tried = 0;
  bool timedOut = false;
  for (const ResolvedAddress& entry : list.entries) {
    ++tried;
    CloseFd();
    fd = BIO_socket(entry.family, entry.socktype, entry.protocol, 0);
    if (fd < 0) {
      fd = -1;
      NV_LOG(LogDebug, "Connecting to server at %s:%s encountered an error, can't create socket",
             host.c_str(), port.c_str());
      status = StatusCode::OpenSslFailure;
      continue;
    }
    errno = 0;
    if (BIO_connect(fd, entry.address,
                    BIO_SOCK_KEEPALIVE | BIO_SOCK_NONBLOCK | BIO_SOCK_NODELAY) == 1)
      return 0;
    int error = errno;
    if (error == EINPROGRESS || error == EAGAIN) {
      int ready = WaitReady(fd, true, timeoutSeconds);
      if (ready == 1) {
        // Writable also means a refused or failed attempt: the socket's error tells which.
        int pending = 0;
        socklen_t size = sizeof pending;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0) return 0;
        error = pending;
        status = ConnectStatus(pending);
      } else if (ready == 0) {
        status = StatusCode::Timeout;
        timedOut = true;
      } else {
        status = StatusCode::OpenSslFailure;
      }
    } else {
      status = ConnectStatus(error);
    }
    NV_LOG(LogDebug, "Connecting to server at %s:%s encountered an error %u", host.c_str(),
           port.c_str(), static_cast<unsigned>(error));
    CloseFd();
  }
  if (tried > 1 && timedOut) status = StatusCode::Timeout;
  if (status != 0) NV_TRACE_CLEANUP(status);
  return status;
}

StatusCode Socks5::SendAll(const std::vector<uint8_t>& bytes, int timeoutSeconds) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      NV_LOG(LogDebug, "send failed: %s", strerror(errno));
      NV_RETURN_TRACED(StatusCode::SendFailure);
    }
    int ready = WaitReady(fd, true, timeoutSeconds);
    if (ready < 0) NV_RETURN_TRACED(StatusCode::SendFailure);
    if (ready == 0) NV_RETURN_TRACED(StatusCode::Timeout);
  }
  return 0;
}

StatusCode Socks5::ReceiveAll(std::vector<uint8_t>& buffer, int timeoutSeconds) {
  size_t done = 0;
  while (done < buffer.size()) {
    int ready = WaitReady(fd, false, timeoutSeconds);
    if (ready < 0) NV_RETURN_TRACED(StatusCode::ReceiveFailure);
    if (ready == 0) NV_RETURN_TRACED(StatusCode::Timeout);
    ssize_t n = recv(fd, buffer.data() + done, buffer.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The proxy closed: the zero bytes left make the caller's check refuse the reply.
    if (n == 0) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    NV_LOG(LogDebug, "recv failed: %s", strerror(errno));
    NV_RETURN_TRACED(StatusCode::ReceiveFailure);
  }
  return 0;
}

StatusCode Socks5::Handshake(int timeoutSeconds) {
  std::vector<uint8_t> greeting{kVersion, 1, kNoAuth};
  if (!user.empty()) {
    greeting[1] = 2;
    greeting.push_back(kUserPassword);
  }
  StatusCode status = SendAll(greeting, timeoutSeconds);
  if (status != 0) {
    NV_LOG(LogDebug, "SOCKS5 handshake failed, send error: %s", StatusCode::GetName(status));
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  std::vector<uint8_t> reply(2, 0);
  status = ReceiveAll(reply, timeoutSeconds);
  if (status != 0) {
    NV_LOG(LogDebug, "SOCKS5 handshake failed, receive error: %s", StatusCode::GetName(status));
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  if (reply[0] != kVersion) {
    NV_LOG(LogDebug, "SOCKS5 handshake failed, expected version %d, received %d", kVersion,
           reply[0]);
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  bool offered = reply[1] == kNoAuth || (reply[1] == kUserPassword && !user.empty());
  if (!offered) {
    NV_LOG(LogDebug, "SOCKS5 handshake failed, no acceptable auth methods (%d)", reply[1]);
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  authMethod = reply[1];
  return 0;
}

StatusCode Socks5::Authenticate(int timeoutSeconds) {
  if (authMethod == kNoAuth) return 0;
  if (authMethod != kUserPassword) {
    NV_LOG(LogDebug, "SOCKS5 authentication failed, unimplemented auth method (%d)", authMethod);
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  if (user.size() >= 256) {
    NV_LOG(LogError, "Socks5 proxy username is too long");
    NV_RETURN_TRACED(StatusCode::SOCKS5AuthenticationFailed);
  }
  if (password.size() >= 256) {
    NV_LOG(LogError, "Socks5 password is too long");
    NV_RETURN_TRACED(StatusCode::SOCKS5AuthenticationFailed);
  }
  std::vector<uint8_t> request{0x01, static_cast<uint8_t>(user.size())};
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(static_cast<uint8_t>(password.size()));
  request.insert(request.end(), password.begin(), password.end());
  StatusCode status = SendAll(request, timeoutSeconds);
  std::fill(request.begin(), request.end(), 0);
  if (status != 0) {
    NV_LOG(LogDebug, "SOCKS5 authentication failed, send error: %s", StatusCode::GetName(status));
    NV_RETURN_TRACED(StatusCode::SOCKS5AuthenticationFailed);
  }
  std::vector<uint8_t> reply(2, 0);
  status = ReceiveAll(reply, timeoutSeconds);
  if (status != 0) {
    NV_LOG(LogDebug, "SOCKS5 authentication failed, receive error: %s",
           StatusCode::GetName(status));
    NV_RETURN_TRACED(StatusCode::SOCKS5AuthenticationFailed);
  }
  if (reply[0] != 0x01) {
    NV_LOG(LogDebug, "SOCKS5 authentication failed, expected version %d, received %d", 1,
           reply[0]);
    NV_RETURN_TRACED(StatusCode::SOCKS5AuthenticationFailed);
  }
  if (reply[1] != 0) {
    NV_LOG(LogDebug, "SOCKS5 authentication failed, received status %d", reply[1]);
    NV_RETURN_TRACED(StatusCode::SOCKS5AuthenticationFailed);
  }
  return 0;
}

StatusCode Socks5::Connect(uint8_t addressType, const std::vector<uint8_t>& address,
                           uint16_t portNetworkOrder, int timeoutSeconds) {
  std::vector<uint8_t> request(4 + address.size() + 2);
  request[0] = kVersion;
  request[1] = 0x01;
  request[2] = 0x00;
  request[3] = addressType;
  std::copy(address.begin(), address.end(), request.begin() + 4);
  const uint8_t* port = reinterpret_cast<const uint8_t*>(&portNetworkOrder);
  request[4 + address.size()] = port[0];
  request[5 + address.size()] = port[1];
  StatusCode status = SendAll(request, timeoutSeconds);
  if (status != 0) {
    NV_LOG(LogDebug, "SOCKS5 connect failed, send error: %s", StatusCode::GetName(status));
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  std::vector<uint8_t> head(4, 0);
  status = ReceiveAll(head, timeoutSeconds);
  if (status != 0) {
    NV_LOG(LogDebug, "SOCKS5 connect failed, receive error: %s", StatusCode::GetName(status));
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  if (head[0] != kVersion) {
    NV_LOG(LogDebug, "SOCKS5 handshake failed, expected version %d, received %d", kVersion,
           head[0]);
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  if (head[1] != 0) {
    NV_LOG(LogDebug, "SOCKS5 handshake failed, expected reply %d, received %d", 0, head[1]);
    NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
  }
  if (head[3] == 0x03) {
    std::vector<uint8_t> length(1, 0);
    status = ReceiveAll(length, timeoutSeconds);
    if (status != 0) {
      NV_LOG(LogDebug, "SOCKS5 bind to domain name reply, receive domain name length error: %s",
             StatusCode::GetName(status));
      NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
    }
    std::vector<uint8_t> bound(length[0] + 2u, 0);
    status = ReceiveAll(bound, timeoutSeconds);
    if (status != 0) {
      NV_LOG(LogDebug, "SOCKS5 bind to domain name reply, receive BND.ADDR:PORT error: %s",
             StatusCode::GetName(status));
      NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
    }
    NV_LOG(LogDebug, "SOCKS5 connect succeeded, bound address: %.*s:%d", length[0],
           reinterpret_cast<const char*>(bound.data()),
           (bound[length[0]] << 8) | bound[length[0] + 1u]);
  } else if (head[3] == 0x01 || head[3] == 0x04) {
    const bool v4 = head[3] == 0x01;
    std::vector<uint8_t> bound(v4 ? 6 : 18, 0);
    status = ReceiveAll(bound, timeoutSeconds);
    if (status != 0) {
      NV_LOG(LogDebug, "SOCKS5 connect failed, receive BND.ADDR:PORT error: %s",
             StatusCode::GetName(status));
      NV_RETURN_TRACED(StatusCode::SOCKS5HandshakeFailed);
    }
    if (Log::IsEnabled(LogDebug)) {
      char text[INET6_ADDRSTRLEN] = {};
      const size_t size = bound.size() - 2;
      const int boundPort = (bound[size] << 8) | bound[size + 1];
      if (inet_ntop(v4 ? AF_INET : AF_INET6, bound.data(), text, sizeof text) != nullptr)
        NV_LOG(LogDebug, "SOCKS5 connect succeeded, bound to address: %s:%d", text, boundPort);
      else if (v4)
        NV_LOG(LogDebug, "SOCKS5 connect succeeded, ipv4 address decode failed");
      else
        NV_LOG(LogDebug, "SOCKS5 connect succeeded, ipv6 address decode failed");
    }
  }
  return 0;
}

StatusCode Socks5::ConnectResolved(int timeoutSeconds) {
  AddressList list;
  if (!Lookup(destinationHost, destinationPort, list))
    NV_RETURN_TRACED(StatusCode::OpenSslFailure);
  StatusCode status = 0;
  for (const ResolvedAddress& entry : list.entries) {
    const BIO_ADDR* address = entry.address;
    const int family = entry.family;
    if (family != AF_INET && family != AF_INET6) {
      NV_LOG(LogDebug,
             "Connecting to server at %s:%s encountered an error, unsupported address family",
             destinationHost.c_str(), destinationPort.c_str());
      status = StatusCode::OpenSslFailure;
      continue;
    }
    size_t length = 0;
    BIO_ADDR_rawaddress(address, nullptr, &length);
    if (length != (family == AF_INET ? 4u : 16u)) NV_RETURN_TRACED(StatusCode::OpenSslFailure);
    std::vector<uint8_t> raw(length);
    BIO_ADDR_rawaddress(address, raw.data(), &length);
    const uint16_t rawPort = BIO_ADDR_rawport(address);
    if ((status = OpenSocket(proxyHost, proxyPort, timeoutSeconds)) != 0) return status;
    if ((status = Handshake(timeoutSeconds)) != 0) return status;
    if ((status = Authenticate(timeoutSeconds)) != 0) return status;
    status = Connect(family == AF_INET ? 0x01 : 0x04, raw, rawPort, timeoutSeconds);
    if (status == 0) return 0;
    CloseFd();
  }
  return status;
}

StatusCode Socks5::ConnectByName(int timeoutSeconds) {
  StatusCode status = OpenSocket(proxyHost, proxyPort, timeoutSeconds);
  if (status != 0) return status;
  if (destinationHost.size() > 255) {
    NV_LOG(LogError, "Destination host name is too long");
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  std::vector<uint8_t> address{static_cast<uint8_t>(destinationHost.size())};
  address.insert(address.end(), destinationHost.begin(), destinationHost.end());
  uint16_t port = 0;
  status = StringLib::ParseUInt16(destinationPort.data(), destinationPort.size(), &port);
  if (status != 0) NV_RETURN_TRACED(status);
  if ((status = Handshake(timeoutSeconds)) != 0) return status;
  if ((status = Authenticate(timeoutSeconds)) != 0) return status;
  return Connect(0x03, address, htons(port), timeoutSeconds);
}
