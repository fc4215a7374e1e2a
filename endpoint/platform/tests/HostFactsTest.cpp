#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <cstring>
#include <algorithm>
#include <fstream>

#include "PlatformInterfaces.h"
#include "System.h"

namespace {

// Builds a system-style interface-address list.
class AddressList {
 public:
  void Packet(const char* name, unsigned short hardwareType, const uint8_t (&mac)[6]) {
    auto* link = new sockaddr_ll();
    link->sll_family = AF_PACKET;
    link->sll_hatype = hardwareType;
    link->sll_halen = 6;
    memcpy(link->sll_addr, mac, 6);
    Add(name, reinterpret_cast<sockaddr*>(link));
  }
  void Ipv4(const char* name, const char* text) {
    auto* address = new sockaddr_in();
    address->sin_family = AF_INET;
    inet_pton(AF_INET, text, &address->sin_addr);
    Add(name, reinterpret_cast<sockaddr*>(address));
  }
  void Ipv6(const char* name, const char* text) {
    auto* address = new sockaddr_in6();
    address->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &address->sin6_addr);
    Add(name, reinterpret_cast<sockaddr*>(address));
  }
  void Other(const char* name, sa_family_t family) {
    auto* address = new sockaddr_in();
    address->sin_family = family;
    Add(name, reinterpret_cast<sockaddr*>(address));
  }
  void Bare(const char* name) { Add(name, nullptr); }
  ~AddressList() {
    for (ifaddrs& entry : entries_) {
      free(entry.ifa_name);
      if (entry.ifa_addr == nullptr) continue;
      switch (entry.ifa_addr->sa_family) {
        case AF_PACKET: delete reinterpret_cast<sockaddr_ll*>(entry.ifa_addr); break;
        case AF_INET6: delete reinterpret_cast<sockaddr_in6*>(entry.ifa_addr); break;
        default: delete reinterpret_cast<sockaddr_in*>(entry.ifa_addr); break;
      }
    }
  }
  const ifaddrs* Head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_[0];
  }

 private:
  void Add(const char* name, sockaddr* address) {
    ifaddrs entry = {};
    entry.ifa_name = name ? strdup(name) : nullptr;
    entry.ifa_addr = address;
    entries_.push_back(entry);
  }
  std::vector<ifaddrs> entries_;
};

std::string Ipv4Text(const std::array<uint8_t, 4>& bytes) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, bytes.data(), text, sizeof(text));
}

std::string Ipv6Text(const std::array<uint8_t, 16>& bytes) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, bytes.data(), text, sizeof(text));
}

TEST(PlatformInterfaces, EntriesFoldIntoOneRecordPerName) {
  const uint8_t mac[6] = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  const uint8_t none[6] = {};
  AddressList list;
  list.Packet("eth0", ARPHRD_ETHER, mac);
  list.Packet("lo", ARPHRD_LOOPBACK, none);
  list.Packet("tun0", ARPHRD_NONE, none);
  list.Ipv4("lo", "127.0.0.1");
  list.Ipv4("eth0", "172.17.0.2");
  list.Ipv4("eth0", "172.17.0.3");
  list.Other("eth0", AF_UNIX);
  list.Bare(nullptr);
  list.Ipv6("eth0", "fe80::42:acff:fe11:2");
  list.Bare("dummy0");

  std::vector<NetworkInterface> interfaces;
  PlatformInterfaces::AddInterfaces(list.Head(), interfaces);
  ASSERT_EQ(interfaces.size(), 4u);
  EXPECT_EQ(interfaces[0].name, "tun0");
  EXPECT_FALSE(interfaces[0].hasMac);
  EXPECT_TRUE(interfaces[0].ipv4Addresses.empty() && interfaces[0].ipv6Addresses.empty());
  EXPECT_EQ(interfaces[1].name, "lo");
  EXPECT_FALSE(interfaces[1].hasMac);
  ASSERT_EQ(interfaces[1].ipv4Addresses.size(), 1u);
  EXPECT_EQ(Ipv4Text(interfaces[1].ipv4Addresses[0]), "127.0.0.1");
  EXPECT_EQ(interfaces[2].name, "eth0");
  const NetworkInterface& eth0 = interfaces[2];
  EXPECT_TRUE(eth0.hasMac);
  EXPECT_EQ(0, memcmp(eth0.mac.data(), mac, 6));
  ASSERT_EQ(eth0.ipv4Addresses.size(), 2u);
  EXPECT_EQ(Ipv4Text(eth0.ipv4Addresses[0]), "172.17.0.2");
  EXPECT_EQ(Ipv4Text(eth0.ipv4Addresses[1]), "172.17.0.3");
  ASSERT_EQ(eth0.ipv6Addresses.size(), 1u);
  EXPECT_EQ(Ipv6Text(eth0.ipv6Addresses[0]), "fe80::42:acff:fe11:2");
  EXPECT_EQ(interfaces[3].name, "dummy0");
  EXPECT_FALSE(interfaces[3].hasMac);
}

TEST(PlatformInterfaces, Host) {
  std::vector<NetworkInterface> interfaces;
  ASSERT_EQ(PlatformInterfaces::GetInterfaces(interfaces), 0);
  auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                         [](const NetworkInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_FALSE(lo->hasMac);
  ASSERT_FALSE(lo->ipv4Addresses.empty());
  EXPECT_EQ(Ipv4Text(lo->ipv4Addresses[0]), "127.0.0.1");
  for (size_t i = 0; i < interfaces.size(); ++i)
    for (size_t j = i + 1; j < interfaces.size(); ++j)
      EXPECT_NE(interfaces[i].name, interfaces[j].name);
}

TEST(System, KernelInfoAndUptime) {
  std::string systemName, nodeName, release, version, machine;
  ASSERT_EQ(System::GetKernelInfo(systemName, nodeName, release, version, machine), 0);
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(systemName, "Linux");
  EXPECT_EQ(nodeName, names.nodename);
  EXPECT_EQ(release, names.release);
  EXPECT_EQ(version, names.version);
  EXPECT_EQ(machine, names.machine);

  uint64_t uptime = 0;
  ASSERT_EQ(System::GetUptimeSeconds(uptime), 0);
  double procUptime = 0;
  std::ifstream("/proc/uptime") >> procUptime;
  EXPECT_NEAR(static_cast<double>(uptime), procUptime, 2.0);
}

}  // namespace
