#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// Sockets a test holds open on the loopback interface, closed when it goes away.
class LoopbackSockets {
 public:
  LoopbackSockets() = default;
  ~LoopbackSockets();
  LoopbackSockets(const LoopbackSockets&) = delete;
  LoopbackSockets& operator=(const LoopbackSockets&) = delete;

  // A listening TCP socket on 127.0.0.1 (or ::1); -1 when the family is not available.
  int Listen(bool ipv6 = false);
  // A connected pair: the client's descriptor first, the accepted one second.
  bool Connect(int listener, int& client, int& accepted);
  int BoundUdp();
  // The port and socket inode of one of the descriptors.
  static uint16_t LocalPort(int fd);
  static uint32_t Inode(int fd);

 private:
  int Keep(int fd);
  std::vector<int> fds_;
};

// A thread that opens and closes sockets of the given type until it goes away, so that
// descriptors vanish while a reader lists them.
class DescriptorChurn {
 public:
  explicit DescriptorChurn(int type);
  ~DescriptorChurn();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
