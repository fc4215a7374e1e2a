#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "StatusCode.h"

struct sockaddr;

// An IPv4 or Unix-domain address. A Unix address whose first byte is NUL is an abstract name.
struct NetworkAddress {
  enum Family : uint32_t { Unset = 0, Ipv4 = 1, Ipv6 = 2, Unix = 3 };
  enum Type : uint32_t { UnknownType = 0, Stream = 1, Datagram = 2 };

  static constexpr size_t kAddressBytes = 108;
  static constexpr size_t kMaxUnixPath = 106;
  static constexpr size_t kSockaddrBytes = 128;
  static constexpr uint32_t kUnixAddressLength = 110;

  uint32_t family = Unset;
  uint8_t address[kAddressBytes] = {};
  uint32_t type = UnknownType;
  uint16_t port = 0;

  // out has at least kSockaddrBytes bytes.
  StatusCode ToSockaddr(sockaddr* out, uint32_t* length) const;
  static StatusCode FromSockaddr(const sockaddr* in, uint32_t length, NetworkAddress& out);
  std::string Describe() const;
};

std::string FormatAddress(uint32_t family, const uint8_t* bytes);

// A stream or datagram socket of the local channels. Reads and writes on a non-blocking socket
// wait on the service's StopEvent in 100 ms slices and check the connection after each second
// without progress.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static StatusCode MakeUnixAddress(NetworkAddress& address, const std::string& path);

  StatusCode Create(const NetworkAddress& address, bool bind);
  StatusCode Connect(const NetworkAddress& address);
  StatusCode CheckConnection();
  StatusCode Accept(Socket& out);
  StatusCode GetLocalAddress(NetworkAddress& out);
  std::string Describe();
  // Bytes moved, 0 at end of stream or after a second without data on a live connection, -1 on
  // failure (the status is traced).
  ssize_t Read(void* buffer, size_t length);
  ssize_t Write(const void* data, size_t length);

  int fd = -1;
  uint32_t family = 0;
  uint32_t type = 0;
  int listening = 0;
  std::string path;
  bool abstract = false;
  bool ownsPath = false;

 private:
  void CloseDescriptor();
  ssize_t Transfer(void* buffer, size_t length, bool write);
};
