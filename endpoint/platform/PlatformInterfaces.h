#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "StatusCode.h"

struct ifaddrs;

// One interface with every address the system lists for it; addresses in network byte order.
struct NetworkInterface {
  std::string name;
  bool hasMac = false;
  std::array<uint8_t, 6> mac = {};
  std::vector<std::array<uint8_t, 4>> ipv4Addresses;
  std::vector<std::array<uint8_t, 16>> ipv6Addresses;
};

namespace PlatformInterfaces {

StatusCode GetInterfaces(std::vector<NetworkInterface>& list);

// Folds one interface-address list into the records; what GetInterfaces does with the system's.
void AddInterfaces(const struct ifaddrs* entries, std::vector<NetworkInterface>& list);

}  // namespace PlatformInterfaces
