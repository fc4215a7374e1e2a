#pragma once

#include <cstdint>
#include <string>

#include "Context.h"

// The soft memory limit: computed from the container or the machine, logged, and kept as the
// budget that the service's buffers are sized against. Never an address-space limit.
namespace symbolizer::memorylimit {

// Root of the control-group files; "/sys/fs/cgroup" unless a test says otherwise.
void SetCgroupRoot(std::string root);
// Physical memory for tests; 0 asks the system.
void SetPhysicalMemoryForTests(uint64_t bytes);

trovex::Error ParseSize(const std::string& text, uint64_t& out);
// Decimal units with one decimal below 10: "210 MB", "1.1 GB".
std::string FormatSize(uint64_t bytes);

trovex::Error totalContainerMemory(uint64_t& bytes, bool& unlimited);
trovex::Error totalMemory(uint64_t& bytes);
trovex::Error SetPreferredMemoryLimit(uint64_t limit, uint64_t minimum, uint64_t maximum, double fraction,
                                      uint64_t& applied);
// The limit installed last; 0 before the first call.
uint64_t Current();

}  // namespace symbolizer::memorylimit
