#include "PlatformInterfaces.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

namespace PlatformInterfaces {

void AddInterfaces(const struct ifaddrs* entries, std::vector<NetworkInterface>& list) {
  for (const struct ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) {
      NV_LOG(LogWarning, "A system interface does not have a name");
      continue;
    }
    NetworkInterface record;
    record.name = entry->ifa_name;
    // An interface is placed by its last entry in the system's list.
    auto earlier = std::find_if(list.begin(), list.end(), [&](const NetworkInterface& known) {
      return known.name == record.name;
    });
    if (earlier != list.end()) {
      record = std::move(*earlier);
      list.erase(earlier);
    }
    const struct sockaddr* address = entry->ifa_addr;
    if (address != nullptr) {
      switch (address->sa_family) {
        case AF_INET6: {
          const auto* ipv6 = reinterpret_cast<const struct sockaddr_in6*>(address);
          std::array<uint8_t, 16> bytes;
          memcpy(bytes.data(), &ipv6->sin6_addr, bytes.size());
          record.ipv6Addresses.push_back(bytes);
          break;
        }
        case AF_INET: {
          const auto* ipv4 = reinterpret_cast<const struct sockaddr_in*>(address);
          std::array<uint8_t, 4> bytes;
          memcpy(bytes.data(), &ipv4->sin_addr, bytes.size());
          record.ipv4Addresses.push_back(bytes);
          break;
        }
        case AF_PACKET: {
          const auto* link = reinterpret_cast<const struct sockaddr_ll*>(address);
          if (link->sll_hatype == ARPHRD_ETHER) {
            record.hasMac = true;
            memcpy(record.mac.data(), link->sll_addr, record.mac.size());
          }
          break;
        }
        default:
          NV_LOG(LogWarning, "Unhandled address family %d for interface %s", address->sa_family,
                 entry->ifa_name);
          break;
      }
    }
    list.push_back(std::move(record));
  }
}

StatusCode GetInterfaces(std::vector<NetworkInterface>& list) {
  struct ifaddrs* entries = nullptr;
  if (getifaddrs(&entries) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  AddInterfaces(entries, list);
  freeifaddrs(entries);
  return StatusCode::Success;
}

}  // namespace PlatformInterfaces
