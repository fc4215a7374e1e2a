#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

// A loopback HTTP proxy: CONNECT tunnels and absolute-form requests forwarded to loopback
// origins. It records the head of every request it was asked to carry.
class HttpProxyServer {
 public:
  HttpProxyServer();
  ~HttpProxyServer();

  // "http://127.0.0.1:port", with user information when given.
  std::string Url(const std::string& userInfo = "") const;
  std::vector<std::string> Heads();

 private:
  void Serve(int fd, const std::atomic<bool>& stopping);

  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::unique_ptr<LoopbackServer> server_;
};
