#pragma once

#include <netdb.h>
#include <sys/socket.h>

// A bare root without /etc/hosts has no name for the loopback address.
inline bool LocalhostResolves() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

inline constexpr const char kNoLocalhost[] =
    "the name localhost does not resolve here (no entry in /etc/hosts)";
