#pragma once

#include <string>

#include "StatusCode.h"
#include "TlsConfig.h"

namespace Value {
class Map;
}

namespace PolicyTlsConfig {

// Fills tls from the TLS object at prefix of the policy ("output.trovex.ssl", "hubrik.ssl" and
// the like); a missing single key goes through the strict-mode check into response. Every key
// is read even after a failure; the result is the status of the last failure. Without an
// object at prefix only the two verification flags are set (on).
StatusCode Read(TlsConfig& tls, const Value::Map& policy, const std::string& prefix,
                Value::Map& response);
// The same without a response: strict mode records nothing.
StatusCode Read(const Value::Map& policy, const std::string& prefix, TlsConfig& tls);

}  // namespace PolicyTlsConfig
