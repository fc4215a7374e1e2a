#pragma once

#include <string>

#include "StatusCode.h"
#include "TlsConfig.h"

namespace Value {
class Map;
}

namespace PolicyTlsConfig {

// Fills tls from the TLS object at prefix of the policy ("output.drevlo.ssl" and the like).
// Every key is read even after a failure; the result is the status of the last failure.
StatusCode Read(const Value::Map& policy, const std::string& prefix, TlsConfig& tls);

}  // namespace PolicyTlsConfig
