#pragma once

#include <cstdint>
#include <string_view>

// The TLS cipher suites that policy may name, each under its registry, policy and OpenSSL name.
struct TlsCipherSuite {
  uint16_t id;
  std::string_view iana_name;
  std::string_view settings_name;
  std::string_view openssl_name;
};

namespace TlsCipherSuites {

// Ids from this one up are TLS 1.3 suites, joined into the suite list rather than the cipher
// list.
constexpr uint16_t kFirstTls13Id = 22;
constexpr uint16_t kCount = 27;

// "Unknown" for an id without an entry.
std::string_view GetOpenSslName(uint16_t id);
// The first entry with the name as any of its three names, exactly; null when none has it.
const TlsCipherSuite* FindByName(std::string_view name);

}  // namespace TlsCipherSuites
