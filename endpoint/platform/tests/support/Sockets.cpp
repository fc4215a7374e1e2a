#include "Sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

LoopbackSockets::~LoopbackSockets() {
  for (int fd : fds_) close(fd);
}

int LoopbackSockets::Keep(int fd) {
  if (fd >= 0) fds_.push_back(fd);
  return fd;
}

int LoopbackSockets::Listen(bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result;
  if (ipv6) {
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (result != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  return Keep(fd);
}

bool LoopbackSockets::Connect(int listener, int& client, int& accepted) {
  sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  client = Keep(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
    return false;
  accepted = Keep(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  return accepted >= 0;
}

int LoopbackSockets::BoundUdp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return Keep(fd);
}

uint16_t LoopbackSockets::LocalPort(int fd) {
  sockaddr_storage address = {};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

uint32_t LoopbackSockets::Inode(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return 0;
  return static_cast<uint32_t>(info.st_ino);
}

DescriptorChurn::DescriptorChurn(int type)
    : thread_([this, type] {
        while (!stop_.load()) {
          int fds[64];
          for (int& fd : fds) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
          for (int fd : fds)
            if (fd >= 0) close(fd);
        }
      }) {}

DescriptorChurn::~DescriptorChurn() {
  stop_ = true;
  thread_.join();
}
