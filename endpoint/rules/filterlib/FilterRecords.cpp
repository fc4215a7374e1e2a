#include "FilterRecords.h"

namespace FilterLib {

bool IsHostNameField(std::string_view field) {
  static const std::string kHostName = "host.name";
  return field == kHostName;
}

void AppendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<uint8_t>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
}

const std::array<uint8_t, 16>& HashSaltMask() {
  static constexpr std::array<uint8_t, 16> kMask{};
  return kMask;
}

}  // namespace FilterLib
