#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback listener whose thread hands each accepted connection, in turn, to a handler.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  // backlog 0 with FillBacklog() makes later connects hang unanswered; port 0 takes a free one.
  explicit LoopbackServer(Handler handler, bool ipv6 = false, int backlog = 16, uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string Address() const;
  size_t Accepted() const { return accepted_.load(); }
  // Connections made but never accepted, so that the next SYN goes unanswered (IPv4 only).
  void FillBacklog();

 private:
  void Run();

  Handler handler_;
  bool ipv6_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  bool accepting_ = true;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort();

// Reads exactly n bytes (fewer when the peer closes or 5 s pass).
std::vector<uint8_t> ReadBytes(int fd, size_t n);
void WriteBytes(int fd, const std::vector<uint8_t>& bytes);
