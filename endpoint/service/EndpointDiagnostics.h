#pragma once

#include <string>

#include "StatusCode.h"

namespace EndpointDiagnostics {

// Asks the running service to write its metrics document (command 9); the outcome is only
// logged, the result is always Success.
StatusCode SendWriteMetrics();

}  // namespace EndpointDiagnostics

namespace EndpointDiagnosticsProvider {

// The configuration (YAML or JSON text) as YAML, with the values of secret settings replaced by
// "<REDACTED>".
StatusCode RedactConfigYaml(const std::string& yaml, std::string& redacted);

// Whether a setting of that name holds a secret.
bool IsSecretKey(const std::string& key);

}  // namespace EndpointDiagnosticsProvider
