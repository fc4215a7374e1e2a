#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"
#include "TlsConfig.h"

namespace Value {
class Map;
}

// Where the central management service is reached and with what: absolute server URLs in
// policy order (no trailing "/", ending in the configured path), the access key and TLS.
struct HubrikConfig {
  TlsConfig tls;
  std::vector<std::string> hosts;
  std::string accessApiKey;

  // Overwrites config from the "hubrik" part of the policy and stores the Hubrik proxy. Every
  // step runs; the result is the last failure of hosts (NoValidHostsProvided), TLS settings
  // and CA override (InvalidOrMalformedCACertificate).
  static StatusCode Read(HubrikConfig& config, const Value::Map& policy, Value::Map& response);
  // Adds a CA override to tls; InvalidOrMalformedCACertificate, with an error line of the
  // prefix and the status name, when it is no usable PEM.
  static StatusCode AddCaOverride(TlsConfig& tls, const std::string& pemOrPath,
                                  const char* errorPrefix);
};
