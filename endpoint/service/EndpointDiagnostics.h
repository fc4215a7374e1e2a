#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

namespace EndpointDiagnostics {

enum class DiagnosticsContentType : int32_t {
  TextPlain = 0,
  TextXml = 1,
  TextCsv = 2,
  Json = 3,
  Zip = 4,
  OctetStream = 5,
};

// One named part of a bundle as the management agent's diagnostics action returns it.
struct DiagnosticsEntry {
  std::string archiveName;
  std::string description;
  std::string contentType;
  std::string content;
};

const char* ContentTypeName(DiagnosticsContentType type);

// Asks the running service to write its metrics document (command 9): the send status when
// sending failed, else the service's command status.
StatusCode SendWriteMetrics();

// The configuration (YAML or JSON text) as YAML, with the values of secret settings replaced by
// "<REDACTED>"; empty on any failure, never the clear text.
std::string RedactConfigYaml(const std::string& text);

// The stored configuration as redacted YAML, and when it was stored; nothing is written.
StatusCode RedactedStoredConfig(std::string& redacted, std::string& time);

}  // namespace EndpointDiagnostics
