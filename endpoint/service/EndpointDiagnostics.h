#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

namespace EndpointDiagnostics {

// Asks the running service to write its metrics document (command 9); the outcome is only
// logged, the result is always Success.
StatusCode SendWriteMetrics();

// Removes the older archives of the cache directory and writes a new one (owner-only) with the
// metrics file, the redacted configuration and the log files; path names it. A set option asks
// for a part that is not supported and is only traced.
StatusCode GenerateArchive(std::string& path, uint8_t option);

}  // namespace EndpointDiagnostics

namespace EndpointDiagnosticsProvider {

// The configuration (YAML or JSON text) as YAML, with the values of secret settings replaced by
// "<REDACTED>".
StatusCode RedactConfigYaml(const std::string& yaml, std::string& redacted);

// The stored configuration as redacted YAML, and when it was stored; nothing is written.
StatusCode RedactedStoredConfig(std::string& redacted, std::string& time);

}  // namespace EndpointDiagnosticsProvider
