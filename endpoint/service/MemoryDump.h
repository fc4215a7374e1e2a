#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

// memorydump: the running service writes a core file of itself and names it.
namespace MemoryDump {

// The request payload, 24 bytes little-endian: compress flag at 0, time-out in milliseconds at
// 8, dump type (always 0) at 16; the rest is padding.
struct MemoryDumpRequest {
  bool compress = false;
  uint64_t timeoutMs = 0;
  uint32_t type = 0;

  static constexpr size_t kSize = 24;
  std::string Encode() const;
};

// Waits for the service ten seconds longer than the dump may take.
StatusCode RequestDump(bool compress, uint64_t timeoutMs);

}  // namespace MemoryDump
