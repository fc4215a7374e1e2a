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
