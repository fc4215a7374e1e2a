#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "StatusCode.h"

namespace RulqLib {

// A network already combined with its mask; IPv4 uses the first 4 bytes of each.
struct CidrNetwork {
  uint8_t address[16] = {};
  uint8_t mask[16] = {};
};

namespace IpUtils {

enum Family : int { IPv4 = 0, IPv6 = 1 };

// Reads one address of the family into the 16 bytes at out, which the caller has zeroed.
StatusCode ParseAddress(std::string_view text, int family, uint8_t out[16]);
// "address/prefix" or a single address; a '.' anywhere makes the text IPv4.
StatusCode ParseCidr(std::string_view text, int& family, CidrNetwork& out);
bool Contains(const CidrNetwork& network, const uint8_t address[16], int family);

}  // namespace IpUtils
}  // namespace RulqLib
