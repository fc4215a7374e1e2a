#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Event.h"
#include "ProcessCache.h"

// Repeated TCP connection events of one process: the last connection seen per key (transport,
// addresses, destination port, direction) is remembered with its source port, -1 once it was
// seen to close.
namespace EventDeduplication {

constexpr uint64_t kConnectionCacheCapacity = 1000;

// The key a connection is remembered under; the source port is not part of it.
std::string ConnectionKey(const NetworkEvent& event);

// duplicate is set when the event repeats a connection already reported and moves fewer bytes
// than belowBytes (0: bytes never count). A failure status leaves it false: -121 without pid,
// addresses or ports, -7 when the process is not cached, -37 without opcode.
StatusCode Deduplicate(ProcessCache& cache, const std::shared_ptr<NetworkEvent>& event,
                       uint64_t belowBytes, bool& duplicate);

// For the option switched off: the live entries forget their connections.
void DropConnectionCaches(ProcessCache& cache);

}  // namespace EventDeduplication
