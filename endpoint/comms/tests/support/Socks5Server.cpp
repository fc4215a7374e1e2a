#include "support/Socks5Server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

int ConnectTo(const Socks5Exchange& exchange) {
  std::string host;
  char text[INET6_ADDRSTRLEN] = {};
  if (exchange.addressType == 0x01) {
    inet_ntop(AF_INET, exchange.address.data(), text, sizeof text);
    host = text;
  } else if (exchange.addressType == 0x04) {
    inet_ntop(AF_INET6, exchange.address.data(), text, sizeof text);
    host = text;
  } else {
    host.assign(exchange.address.begin() + 1, exchange.address.end());
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(exchange.port).c_str(), &hints, &result) != 0)
    return -1;
  // Like a real proxy, each address in turn: localhost may name ::1 ahead of 127.0.0.1.
  int fd = -1;
  for (const addrinfo* at = result; at != nullptr && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(result);
  return fd;
}

void Relay(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[4096];
  while (!stopping) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

Socks5Server::Socks5Server(std::vector<Socks5Script> scripts) : scripts_(std::move(scripts)) {
  server_ = std::make_unique<LoopbackServer>(
      [this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); });
}

Socks5Server::~Socks5Server() { server_.reset(); }

std::string Socks5Server::Url(const std::string& scheme, const std::string& userInfo) const {
  return scheme + "://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" +
         std::to_string(Port());
}

std::vector<Socks5Exchange> Socks5Server::Exchanges() {
  std::lock_guard<std::mutex> guard(lock_);
  return exchanges_;
}

void Socks5Server::Serve(int fd, const std::atomic<bool>& stopping) {
  const size_t index = std::min(++served_, scripts_.size()) - 1;
  const Socks5Script& script = scripts_[index];
  Socks5Exchange exchange;
  auto record = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    exchanges_.push_back(exchange);
  };
  std::vector<uint8_t> head = ReadBytes(fd, 2);
  if (head.size() < 2) return record();
  std::vector<uint8_t> methods = ReadBytes(fd, head[1]);
  exchange.greeting.resize(2 + methods.size());
  std::copy(head.begin(), head.end(), exchange.greeting.begin());
  std::copy(methods.begin(), methods.end(), exchange.greeting.begin() + 2);
  if (script.closeAfterGreeting) return record();
  if (script.silentAfterGreeting) {
    while (!stopping) usleep(10000);
    return record();
  }
  WriteBytes(fd, script.methodReply);
  if (script.methodReply.size() == 2 && script.methodReply[1] == 0x02) {
    std::vector<uint8_t> version = ReadBytes(fd, 2);
    if (version.size() < 2) return record();
    std::vector<uint8_t> user = ReadBytes(fd, version[1]);
    std::vector<uint8_t> length = ReadBytes(fd, 1);
    if (length.empty()) return record();
    std::vector<uint8_t> password = ReadBytes(fd, length[0]);
    exchange.user.assign(user.begin(), user.end());
    exchange.password.assign(password.begin(), password.end());
    exchange.authenticated = true;
    WriteBytes(fd, script.authReply);
    if (script.authReply.size() < 2 || script.authReply[1] != 0) return record();
  }
  std::vector<uint8_t> request = ReadBytes(fd, 4);
  if (request.size() < 4) return record();
  exchange.addressType = request[3];
  if (request[3] == 0x01) {
    exchange.address = ReadBytes(fd, 4);
  } else if (request[3] == 0x04) {
    exchange.address = ReadBytes(fd, 16);
  } else {
    exchange.address = ReadBytes(fd, 1);
    if (!exchange.address.empty()) {
      std::vector<uint8_t> name = ReadBytes(fd, exchange.address[0]);
      exchange.address.insert(exchange.address.end(), name.begin(), name.end());
    }
  }
  std::vector<uint8_t> port = ReadBytes(fd, 2);
  if (port.size() == 2) exchange.port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  record();
  // As a real proxy does, the destination is reached before the reply tells the outcome.
  const int target = script.replyCode == 0 && script.relay ? ConnectTo(exchange) : -1;
  std::vector<uint8_t> reply(4 + script.boundAddress.size());
  reply[0] = 0x05;
  reply[1] = script.replyCode != 0 || !script.relay || target >= 0 ? script.replyCode : 0x05;
  reply[3] = script.boundType;
  std::copy(script.boundAddress.begin(), script.boundAddress.end(), reply.begin() + 4);
  WriteBytes(fd, reply);
  if (reply[1] != 0) return;
  if (!script.relay) {
    // Held open until the client goes.
    char byte;
    while (!stopping) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) > 0 && recv(fd, &byte, 1, 0) <= 0) return;
    }
    return;
  }
  Relay(fd, target, stopping);
  close(target);
}
