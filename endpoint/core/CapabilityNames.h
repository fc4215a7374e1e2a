#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Linux capability names by capability number; numbers the kernel does not name yet are their
// own decimal text.
namespace CapabilityNames {

constexpr int kCount = 64;
extern const char* const kNames[kCount];

// The names of the set bits, from bit 0 upwards.
void FromMask(uint64_t mask, std::vector<std::string>& names);

}  // namespace CapabilityNames

// The same list as a value; every event source converts through this one table.
std::vector<std::string> CapabilityNamesFromMask(uint64_t mask);
