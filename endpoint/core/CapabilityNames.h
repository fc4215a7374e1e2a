#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// Linux capability names by capability number; numbers the kernel does not name yet are their
// own decimal text.
namespace CapabilityNames {

constexpr int kCount = 64;
extern const char* const kNames[kCount];

// The names of the set bits, from bit 0 upwards.
void FromMask(uint64_t mask, std::vector<std::string>& names);

// The bit of a name of the table; -1 for any other text.
int BitOf(const std::string& name);

}  // namespace CapabilityNames

// The same list as a value; every event source converts through this one table.
std::vector<std::string> CapabilityNamesFromMask(uint64_t mask);

// A capability list held as its mask: a process keeps two of them and every ended process is
// copied into its leader and parent entries, so the names are spelled only when a document or
// a tree is written.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  explicit CapabilitySet(uint64_t mask) : mask_(mask) {}
  // From names, in any order; a text that names no capability has no bit and is dropped.
  CapabilitySet(const std::vector<std::string>& names);

  uint64_t Mask() const { return mask_; }
  bool Empty() const { return mask_ == 0; }
  size_t Size() const;
  // From bit 0 upwards.
  std::vector<std::string> Names() const;

  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
  friend std::ostream& operator<<(std::ostream& out, const CapabilitySet& set);

 private:
  uint64_t mask_ = 0;
};
