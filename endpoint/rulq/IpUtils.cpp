#include "IpUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "StringLib.h"
#include "TraceStatus.h"

namespace RulqLib::IpUtils {

StatusCode ParseAddress(std::string_view text, int family, uint8_t out[16]) {
  if (family == IPv4) {
    uint32_t address = 0;
    if (StatusCode status = StringLib::ParseIPv4(text.data(), text.size(), &address);
        status != StatusCode::Success)
      NV_RETURN_TRACED(status);
    std::memcpy(out, &address, 4);
    return StatusCode::Success;
  }
  if (family != IPv6) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  if (StatusCode status = StringLib::ParseIPv6(text.data(), text.size(), out);
      status != StatusCode::Success)
    NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode ParseCidr(std::string_view text, int& family, CidrNetwork& out) {
  std::string_view addressText = text;
  uint64_t prefix = 128;
  bool prefixGiven = false;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    addressText = text.substr(0, slash);
    const std::string prefixText(text.substr(slash + 1));
    char* end = nullptr;
    errno = 0;
    prefix = std::strtoull(prefixText.c_str(), &end, 10);
    if (end == prefixText.c_str() || errno == ERANGE) NV_RETURN_TRACED(StatusCode::InvalidInput);
    prefixGiven = true;
  }
  family = addressText.find('.') != std::string_view::npos ? IPv4 : IPv6;
  uint8_t address[16] = {};
  if (StatusCode status = ParseAddress(addressText, family, address); status != StatusCode::Success)
    NV_RETURN_TRACED(status);
  if (prefixGiven && prefix > (family == IPv4 ? 32u : 128u))
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  for (uint64_t i = 0; i < 16; ++i) {
    uint8_t mask = 0;
    if (prefix >= 8 * (i + 1))
      mask = 0xFF;
    else if (prefix >= 8 * i)
      mask = static_cast<uint8_t>(0xFF << (8 - (prefix - 8 * i)));
    out.mask[i] = mask;
    out.address[i] = address[i] & mask;
  }
  return StatusCode::Success;
}

bool Contains(const CidrNetwork& network, const uint8_t address[16], int family) {
  const size_t bytes = family == IPv4 ? 4 : 16;
  for (size_t i = 0; i < bytes; ++i)
    if ((address[i] & network.mask[i]) != network.address[i]) return false;
  return true;
}

}  // namespace RulqLib::IpUtils
