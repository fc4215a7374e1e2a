#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

// How the proxy answers one connection.
struct Socks5Script {
  std::vector<uint8_t> methodReply{0x05, 0x00};
  bool closeAfterGreeting = false;
  bool silentAfterGreeting = false;
  std::vector<uint8_t> authReply{0x01, 0x00};
  uint8_t replyCode = 0x00;
  // The bound address after the reply head: its type byte and the bytes that follow.
  uint8_t boundType = 0x01;
  std::vector<uint8_t> boundAddress{127, 0, 0, 1, 0x04, 0x38};
  // On success, connect to the requested destination and relay bytes both ways.
  bool relay = true;
};

// What the proxy received on one connection.
struct Socks5Exchange {
  std::vector<uint8_t> greeting;
  std::string user;
  std::string password;
  bool authenticated = false;
  uint8_t addressType = 0;
  std::vector<uint8_t> address;
  uint16_t port = 0;
};

// A SOCKS5 proxy on loopback. Connection n follows script n; the last script serves the rest.
class Socks5Server {
 public:
  explicit Socks5Server(std::vector<Socks5Script> scripts = {Socks5Script()});
  ~Socks5Server();

  uint16_t Port() const { return server_->Port(); }
  std::string Url(const std::string& scheme = "socks5", const std::string& userInfo = "") const;
  std::vector<Socks5Exchange> Exchanges();
  size_t Connections() const { return server_->Accepted(); }

 private:
  void Serve(int fd, const std::atomic<bool>& stopping);

  std::vector<Socks5Script> scripts_;
  // Only the listener's thread counts, one connection at a time.
  size_t served_ = 0;
  std::mutex lock_;
  std::vector<Socks5Exchange> exchanges_;
  std::unique_ptr<LoopbackServer> server_;
};
