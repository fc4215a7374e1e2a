#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "StatusCode.h"

// One attempt of an output connection, direct or through a SOCKS5 proxy (CONNECT only, no
// authentication or user name and password). Owns fd until the caller takes it.
class Socks5 {
 public:
  enum Mode : uint8_t { Direct = 0, Resolved = 1, ByName = 2 };

  Socks5(const std::string& proxyUrl, const std::string& destination);
  ~Socks5();
  Socks5(const Socks5&) = delete;
  Socks5& operator=(const Socks5&) = delete;

  StatusCode ParseProxyUrl(const std::string& url);
  StatusCode OpenSocket(const std::string& host, const std::string& port, int timeoutSeconds);
  StatusCode SendAll(const std::vector<uint8_t>& bytes, int timeoutSeconds);
  StatusCode ReceiveAll(std::vector<uint8_t>& buffer, int timeoutSeconds);
  StatusCode Handshake(int timeoutSeconds);
  StatusCode Authenticate(int timeoutSeconds);
  StatusCode Connect(uint8_t addressType, const std::vector<uint8_t>& address,
                     uint16_t portNetworkOrder, int timeoutSeconds);
  StatusCode ConnectResolved(int timeoutSeconds);
  StatusCode ConnectByName(int timeoutSeconds);

  // A host name looked up as the listed hosts in turn, their addresses in that order; the
  // resolver of the host offers no such name for tests of several addresses.
  static void SetHostAliases(const std::map<std::string, std::vector<std::string>>& aliases);

  // The descriptor leaves the context, which no longer closes it.
  int TakeFd();
  void CloseFd();

  int fd = -1;
  std::string proxyUrl;
  std::string proxyHost;
  std::string proxyPort;
  std::string user;
  std::string password;
  std::string destination;
  std::string destinationHost;
  std::string destinationPort;
  uint8_t mode = Direct;
  uint8_t authMethod = 0xFF;
};
