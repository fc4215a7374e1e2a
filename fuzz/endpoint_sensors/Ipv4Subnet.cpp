#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "HostIsolationLists.h"

// Exception-list values: the parse must refuse or give a prefix of 1 to 32, never reach the
// resolver with a value outside the address length limits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const Socket::Resolver numeric = [](const std::string& text, uint32_t& address) {
    if (text.size() < 7 || text.size() > 15) __builtin_trap();
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return StatusCode(StatusCode::ExternalFailure);
    address = parsed.s_addr;
    return StatusCode(StatusCode::Success);
  };
  Ipv4Subnet subnet;
  if (Ip::ParseIpv4Subnet(value, subnet, numeric) == StatusCode::Success) {
    const uint32_t prefix = Ip::PrefixLength(subnet.mask);
    if (prefix < 1 || prefix > 32) __builtin_trap();
  }
  return 0;
}
