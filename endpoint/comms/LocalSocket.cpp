#include "LocalSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Condition.h"
#include "Log.h"
#include "PlatformTime.h"
#include "TraceStatus.h"

namespace {

constexpr int kBacklog = 10;
constexpr uint64_t kProgressCheckNs = 999999999;
constexpr uint32_t kWaitSliceMs = 100;
// The service raises its open-file limit to this.
constexpr int kSelectBits = 16384;

StatusCode ErrnoStatus(int error) {
  switch (error) {
    case 0:
      return 0;
    case ENOENT:
    case ECONNREFUSED:
      return StatusCode::Denied;
    case EAGAIN:
    case EINPROGRESS:
      return StatusCode::Pending;
    case EINVAL:
    case ENOTCONN:
      return StatusCode::NotConnected;
    case ENETUNREACH:
      return StatusCode::Unreachable;
    case ETIMEDOUT:
      return StatusCode::Timeout;
    default:
      NV_LOG(LogError, "Unexpected status: %u", static_cast<unsigned>(error));
      return StatusCode::Undefined;
  }
}

StatusCode TracedErrno(int error) {
  StatusCode status = ErrnoStatus(error);
  if (status != 0) {
    SystemStatus::Set(error);
    NV_TRACE_SYSTEM(status);
  }
  return status;
}

uint64_t MonotonicNs() { return PlatformTime::GetMonotonicUs() * 1000; }

const char* TypeName(uint32_t type) {
  switch (type) {
    case NetworkAddress::Stream:
      return "TCP";
    case NetworkAddress::Datagram:
      return "UDP";
    case NetworkAddress::UnknownType:
      return "No Layer 4 Proto";
    default:
      return "UNK";
  }
}

}  // namespace

StatusCode NetworkAddress::ToSockaddr(sockaddr* out, uint32_t* length) const {
  if (type != Stream && type != Datagram) NV_RETURN_TRACED(StatusCode::NotImplemented);
  if (out == nullptr || length == nullptr) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  memset(out, 0, kSockaddrBytes);
  if (family == Ipv4) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    memcpy(&in->sin_addr, address, 4);
    *length = sizeof(sockaddr_in);
    return 0;
  }
  if (family == Unix) {
    auto* un = reinterpret_cast<sockaddr_un*>(out);
    un->sun_family = AF_UNIX;
    if (address[0] != 0) {
      memcpy(un->sun_path, address, strnlen(reinterpret_cast<const char*>(address), 107));
    } else if (address[1] == 0) {
      memcpy(un->sun_path + 1, "[UNSET]", 7);
    } else {
      memcpy(un->sun_path + 1, address + 1,
             strnlen(reinterpret_cast<const char*>(address + 1), kMaxUnixPath));
    }
    *length = kUnixAddressLength;
    return 0;
  }
  NV_LOG(LogDebug, "Unsupported layer 3 protocol: %d", static_cast<int>(family));
  NV_RETURN_TRACED(StatusCode::NotImplemented);
}

StatusCode NetworkAddress::FromSockaddr(const sockaddr* in, uint32_t length, NetworkAddress& out) {
  if (in == nullptr || length < 16) NV_RETURN_TRACED(StatusCode::InvalidInput);
  NetworkAddress result;
  if (in->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(in);
    const size_t pathBytes = std::min<size_t>(length - sizeof(un->sun_family), kAddressBytes);
    result.family = Unix;
    if (un->sun_path[0] != 0) {
      memcpy(result.address, un->sun_path, strnlen(un->sun_path, pathBytes));
      NV_LOG(LogTrace, "Filesystem Unix Socket Path: %s", result.address);
    } else if (pathBytes < 2 || un->sun_path[1] == 0) {
      memcpy(result.address + 1, "[UNSET]", 7);
    } else {
      memcpy(result.address + 1, un->sun_path + 1, strnlen(un->sun_path + 1, pathBytes - 1));
    }
    NV_LOG(LogTrace, "Copied sockaddr to NetworkAddress path: %s",
           FormatAddress(Unix, result.address).c_str());
  } else if (in->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(in);
    result.family = Ipv4;
    memcpy(result.address, &v4->sin_addr, 4);
    result.port = ntohs(v4->sin_port);
  } else {
    NV_LOG(LogDebug, "Unhandled family: %u", static_cast<unsigned>(in->sa_family));
    NV_RETURN_TRACED(StatusCode::NotImplemented);
  }
  out = result;
  return 0;
}

std::string NetworkAddress::Describe() const {
  alignas(sockaddr_storage) uint8_t buffer[kSockaddrBytes];
  uint32_t length = 0;
  if (ToSockaddr(reinterpret_cast<sockaddr*>(buffer), &length) != 0) return "(error)";
  if (family == Unix) {
    if (address[0] != 0) return std::string(reinterpret_cast<const char*>(address),
                                            strnlen(reinterpret_cast<const char*>(address), 107));
    if (address[1] == 0) return "[UNSET]";
    return "[NULL]" + std::string(reinterpret_cast<const char*>(address + 1),
                                  strnlen(reinterpret_cast<const char*>(address + 1), 106));
  }
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address[0], address[1], address[2], address[3],
           static_cast<unsigned>(port));
  return text;
}

std::string FormatAddress(uint32_t family, const uint8_t* bytes) {
  if (bytes == nullptr) return {};
  char text[INET6_ADDRSTRLEN];
  switch (family) {
    case NetworkAddress::Ipv4:
      snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
      return text;
    case NetworkAddress::Ipv6:
      return inet_ntop(AF_INET6, bytes, text, sizeof text) != nullptr ? text : "";
    case NetworkAddress::Unix: {
      const char* chars = reinterpret_cast<const char*>(bytes);
      if (bytes[0] == 0 && bytes[1] != 0) return "@" + std::string(chars + 1, strnlen(chars + 1, 107));
      return std::string(chars, strnlen(chars, 108));
    }
    default:
      NV_TRACE_SET(StatusCode::UnexpectedFailure);
      return {};
  }
}

Socket::~Socket() {
  CloseDescriptor();
  if (ownsPath && !path.empty() && !abstract) unlink(path.c_str());
  path.clear();
}

void Socket::CloseDescriptor() {
  if (fd >= 0) close(fd);
  fd = -1;
  family = 0;
  type = 0;
  listening = 0;
}

StatusCode Socket::MakeUnixAddress(NetworkAddress& address, const std::string& unixPath) {
  if (unixPath.empty() || unixPath.size() > NetworkAddress::kMaxUnixPath)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  memset(address.address, 0, sizeof address.address);
  memcpy(address.address, unixPath.data(), unixPath.size());
  NV_LOG(LogDebug, "path.size() %zu -- sizeof(path) %zu", unixPath.size(),
         NetworkAddress::kMaxUnixPath);
  NV_LOG(LogDebug, "Path (not including first NULL, if present): %s",
         unixPath.c_str() + (unixPath[0] == '\0' ? 1 : 0));
  return 0;
}

StatusCode Socket::Create(const NetworkAddress& address, bool bind) {
  NV_LOG(LogTrace, "Create: %s", address.Describe().c_str());
  if (address.type != NetworkAddress::Stream && address.type != NetworkAddress::Datagram)
    NV_RETURN_TRACED(StatusCode::NotImplemented);
  int domain = 0;
  int protocol = 0;
  if (address.family == NetworkAddress::Ipv4) {
    NV_LOG(LogTrace, "Proto is IPv4");
    domain = AF_INET;
    protocol = address.type == NetworkAddress::Stream ? IPPROTO_TCP : IPPROTO_UDP;
  } else if (address.family == NetworkAddress::Unix) {
    NV_LOG(LogDebug, "Proto is Unix");
    domain = AF_UNIX;
  } else {
    NV_LOG(LogDebug, "Unsupported Layer 3 Proto: %d", static_cast<int>(address.family));
    NV_RETURN_TRACED(StatusCode::NotImplemented);
  }
  const int kind = address.type == NetworkAddress::Stream ? SOCK_STREAM : SOCK_DGRAM;
  int created = socket(domain, kind, protocol);
  if (created < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  auto fail = [&](StatusCode status, int error) {
    close(created);
    if (error != 0) SystemStatus::Set(error);
    NV_TRACE_CLEANUP(status);
    return status;
  };
  int on = 1;
  if (setsockopt(created, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(StatusCode::ExternalFailure, errno);
  std::string newPath;
  bool newAbstract = false;
  if (address.family == NetworkAddress::Unix) {
    const char* chars = reinterpret_cast<const char*>(address.address);
    if (chars[0] != 0) {
      newPath.assign(chars, strnlen(chars, NetworkAddress::kAddressBytes));
    } else if (chars[1] != 0) {
      newPath.assign(chars + 1, strnlen(chars + 1, NetworkAddress::kAddressBytes - 1));
      newAbstract = true;
    } else {
      NV_LOG(LogError, "Unix path cannot start w/ two NULLs");
      return fail(StatusCode::InvalidInput, 0);
    }
  }
  alignas(sockaddr_storage) uint8_t buffer[NetworkAddress::kSockaddrBytes];
  uint32_t length = 0;
  StatusCode status = address.ToSockaddr(reinterpret_cast<sockaddr*>(buffer), &length);
  if (status != 0) return fail(status, 0);
  bool bound = false;
  if (bind) {
    if (::bind(created, reinterpret_cast<sockaddr*>(buffer), length) != 0)
      return fail(StatusCode::ExternalFailure, errno);
    bound = address.family == NetworkAddress::Unix && !newAbstract;
  }
  CloseDescriptor();
  if (ownsPath && !path.empty() && !abstract) unlink(path.c_str());
  fd = created;
  family = address.family;
  type = address.type;
  listening = 0;
  path = newPath;
  abstract = newAbstract;
  ownsPath = bound;
  return 0;
}

StatusCode Socket::Connect(const NetworkAddress& address) {
  NV_LOG(LogTrace, "Connect: %s", address.Describe().c_str());
  if (fd < 0 || listening) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (address.family != family || address.type != type) NV_RETURN_TRACED(StatusCode::InvalidInput);
  alignas(sockaddr_storage) uint8_t buffer[NetworkAddress::kSockaddrBytes];
  uint32_t length = 0;
  StatusCode status = address.ToSockaddr(reinterpret_cast<sockaddr*>(buffer), &length);
  if (status != 0) return status;
  if (connect(fd, reinterpret_cast<sockaddr*>(buffer), length) == 0) return 0;
  return TracedErrno(errno);
}

StatusCode Socket::CheckConnection() {
  if (fd < 0) NV_RETURN_TRACED(StatusCode::InvalidState);
  int pending = 0;
  socklen_t size = sizeof pending;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0)
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (pending != 0) return TracedErrno(pending);
  if (fd >= kSelectBits) NV_RETURN_TRACED(StatusCode::InvalidState);
  std::vector<fd_mask> bits(kSelectBits / (8 * sizeof(fd_mask)), 0);
  fd_set* set = reinterpret_cast<fd_set*>(bits.data());
  FD_SET(fd, set);
  timeval zero{0, 0};
  int ready = select(fd + 1, nullptr, set, nullptr, &zero);
  if (ready < 0) return TracedErrno(errno);
  if (ready == 0) NV_RETURN_TRACED(StatusCode::NotConnected);
  alignas(sockaddr_storage) uint8_t buffer[NetworkAddress::kSockaddrBytes];
  socklen_t length = sizeof buffer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(buffer), &length) == 0) return 0;
  return TracedErrno(errno);
}

StatusCode Socket::Accept(Socket& out) {
  if (fd < 0) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (!listening) {
    if (listen(fd, kBacklog) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    listening = 1;
  }
  int accepted = accept(fd, nullptr, nullptr);
  if (accepted < 0) return TracedErrno(errno);
  const bool nonBlocking = (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  if (nonBlocking)
    NV_LOG(LogDebug, "Setting accepted socket to non-blocking");
  else
    NV_LOG(LogDebug, "Setting accepted socket to blocking");
  int flags = fcntl(accepted, F_GETFL);
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(accepted, F_SETFL, flags) != 0) {
    int error = errno;
    close(accepted);
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
  }
  out.CloseDescriptor();
  out.fd = accepted;
  NetworkAddress local;
  int kind = 0;
  socklen_t size = sizeof kind;
  getsockopt(accepted, SOL_SOCKET, SO_TYPE, &kind, &size);
  out.type = kind == SOCK_STREAM ? NetworkAddress::Stream : NetworkAddress::Datagram;
  if (out.GetLocalAddress(local) == 0) {
    out.family = local.family;
    out.type = local.type;
  } else {
    out.family = family;
  }
  int accepting = 0;
  size = sizeof accepting;
  if (getsockopt(accepted, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0)
    out.listening = accepting;
  if (Log::IsEnabled(LogDebug)) NV_LOG(LogDebug, "Accepted: %s", out.Describe().c_str());
  NV_LOG(LogTrace, "Accept: %s", Describe().c_str());
  return 0;
}

StatusCode Socket::GetLocalAddress(NetworkAddress& out) {
  if (fd < 0) NV_RETURN_TRACED(StatusCode::InvalidState);
  alignas(sockaddr_storage) uint8_t buffer[NetworkAddress::kSockaddrBytes];
  socklen_t length = sizeof buffer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(buffer), &length) != 0)
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  int kind = 0;
  socklen_t size = sizeof kind;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &kind, &size) != 0)
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (kind != SOCK_STREAM && kind != SOCK_DGRAM) NV_RETURN_TRACED(StatusCode::InvalidState);
  NetworkAddress address;
  StatusCode status = NetworkAddress::FromSockaddr(reinterpret_cast<sockaddr*>(buffer), length,
                                                   address);
  if (status != 0) return status;
  address.type = kind == SOCK_STREAM ? NetworkAddress::Stream : NetworkAddress::Datagram;
  out = address;
  return 0;
}

std::string Socket::Describe() {
  NetworkAddress local;
  if (GetLocalAddress(local) != 0) return "(error)";
  NetworkAddress remote;
  remote.family = family;
  if (family == NetworkAddress::Unix) {
    remote.type = NetworkAddress::Stream;
    size_t offset = abstract ? 1 : 0;
    memcpy(remote.address + offset, path.data(),
           std::min(path.size(), NetworkAddress::kAddressBytes - offset));
  } else {
    alignas(sockaddr_storage) uint8_t buffer[NetworkAddress::kSockaddrBytes];
    socklen_t length = sizeof buffer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(buffer), &length) != 0 ||
        NetworkAddress::FromSockaddr(reinterpret_cast<sockaddr*>(buffer), length, remote) != 0) {
      NV_LOG(LogDebug, "getpeername failed");
      remote = NetworkAddress();
      remote.family = family;
    }
    remote.type = type;
  }
  return std::string("local:") + TypeName(local.type) + "(" + local.Describe() + "),remote:" +
         TypeName(remote.type) + "(" + remote.Describe() + ")";
}

ssize_t Socket::Transfer(void* buffer, size_t length, bool write) {
  if (buffer == nullptr || length > 2147483647) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return -1;
  }
  if (fd < 0) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return -1;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  bool failed = false;
  uint64_t progress = MonotonicNs();
  while (done < length) {
    if (StopEvent.IsStopped()) {
      NV_TRACE_CLEANUP(StatusCode::ShuttingDown);
      return -1;
    }
    ssize_t n = write ? ::send(fd, bytes + done, length - done, MSG_NOSIGNAL)
                      : ::read(fd, bytes + done, length - done);
    if (write && n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes + done, length - done);
    if (n > 0) {
      progress = MonotonicNs();
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    const int error = errno;
    if (error == EINTR) {
      progress = MonotonicNs();
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (MonotonicNs() - progress > kProgressCheckNs) {
        failed = CheckConnection() != 0;
        break;
      }
      StopEvent.Wait(kWaitSliceMs);
      continue;
    }
    SystemStatus::Set(error);
    NV_TRACE_SYSTEM(StatusCode::IoError);
    failed = true;
    break;
  }
  if (done != 0 || !failed) return static_cast<ssize_t>(done);
  NV_TRACE_CLEANUP(StatusCode::IoError);
  return -1;
}

ssize_t Socket::Read(void* buffer, size_t length) { return Transfer(buffer, length, false); }

ssize_t Socket::Write(const void* data, size_t length) {
  return Transfer(const_cast<void*>(data), length, true);
}
