#include "support/LocalHttp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace symbolizer::testing {

namespace {

std::string Exchange(int fd, const sockaddr* address, socklen_t size, const std::string& what, const std::string& method,
                     const std::string& target) {
  if (connect(fd, address, size) != 0) {
    std::string error = "connect " + what + ": " + std::strerror(errno);
    close(fd);
    return error;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

}  // namespace

std::string HttpOverTcp(const std::string& hostPort, const std::string& target, const std::string& method) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return "connect " + hostPort + ": no port";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr);
  return Exchange(socket(AF_INET, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&sa), sizeof sa, hostPort, method, target);
}

int ConnectTcp(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &sa.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string HttpOverUnix(const std::string& path, const std::string& target) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  return Exchange(socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&sa), sizeof sa, path, "GET", target);
}

std::string BodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

}  // namespace symbolizer::testing
