#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Conversions the capture paths share.
namespace EventTime {

constexpr uint64_t kEpochTicks = 116444736000000000ull;  // 1601 to 1970 in 100-ns ticks

// Boot-time nanoseconds to 100-ns ticks since 1601; false when the boot epoch is unknown.
bool BootToTicks(uint64_t sinceBootNs, uint64_t& ticks);
// Nanoseconds per clock tick of procfs times (sysconf(_SC_CLK_TCK)).
uint64_t ClockTickNs();
// The agent's own process id, taken once.
int32_t OwnPid();

}  // namespace EventTime

// The entries NAME=VALUE of a NUL-separated environment block whose names are listed.
std::vector<std::string> FilterEnvironment(const char* block, size_t length,
                                           const std::vector<std::string>& names);
// The last path component.
std::string FileNamePart(const std::string& path);
