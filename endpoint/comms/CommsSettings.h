#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ClientIface.h"
#include "OutputState.h"
#include "TlsConfig.h"

namespace Comms {

struct TrovexSettings {
  std::vector<std::string> hosts;
  std::string username;
  std::string password;
  std::string apiKey;
  uint64_t bulkMaxSize = 50;
  uint32_t timeoutSeconds = 90;
  uint32_t delaySeconds = 30;
  bool serverless = false;
};

struct DrevloSettings {
  // "host:port" in policy order.
  std::vector<std::string> hosts;
  TlsConfig tls;
  uint32_t delaySeconds = 30;
  uint32_t timeoutSeconds = 60;
  uint32_t bulkMaxSize = 2048;
  int16_t compressionLevel = 3;
};

// What the output takes of the policy's comms section.
struct CommsSettings {
  OutputType type = OutputType::None;
  BatchSettings batch;
  std::string filePath;
  TrovexSettings trovex;
  TlsConfig trovexTls;
  DrevloSettings drevlo;
  uint64_t maxTrovexResponseSize = 104857600;
};

struct ConfigureOutcome {
  std::string message;
  bool failed = false;
};

}  // namespace Comms
