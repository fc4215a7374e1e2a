#include "CapabilityNames.h"

#include <bit>
#include <ostream>

namespace CapabilityNames {

const char* const kNames[kCount] = {
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID",
    "CAP_KILL", "CAP_SETGID", "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN", "CAP_NET_RAW",
    "CAP_IPC_LOCK", "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT",
    "CAP_SYS_PTRACE", "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE",
    "CAP_SYS_RESOURCE", "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE",
    "CAP_AUDIT_WRITE", "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE",
    "CAP_MAC_ADMIN", "CAP_SYSLOG", "CAP_WAKE_ALARM", "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ",
    "CAP_PERFMON", "CAP_BPF", "CAP_CHECKPOINT_RESTORE",
    "41", "42", "43", "44", "45", "46", "47", "48", "49", "50", "51", "52", "53", "54", "55",
    "56", "57", "58", "59", "60", "61", "62", "63",
};

void FromMask(uint64_t mask, std::vector<std::string>& names) {
  names.clear();
  names.reserve(static_cast<size_t>(std::popcount(mask)));
  for (int bit = 0; bit < kCount; ++bit) {
    if (mask & (uint64_t{1} << bit)) names.emplace_back(kNames[bit]);
  }
}

int BitOf(const std::string& name) {
  for (int bit = 0; bit < kCount; ++bit) {
    if (name == kNames[bit]) return bit;
  }
  return -1;
}

}  // namespace CapabilityNames

std::vector<std::string> CapabilityNamesFromMask(uint64_t mask) {
  std::vector<std::string> names;
  CapabilityNames::FromMask(mask, names);
  return names;
}

CapabilitySet::CapabilitySet(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const int bit = CapabilityNames::BitOf(name);
    if (bit >= 0) mask_ |= uint64_t{1} << bit;
  }
}

size_t CapabilitySet::Size() const { return static_cast<size_t>(std::popcount(mask_)); }

std::vector<std::string> CapabilitySet::Names() const { return CapabilityNamesFromMask(mask_); }

std::ostream& operator<<(std::ostream& out, const CapabilitySet& set) {
  out << '[';
  const char* separator = "";
  for (const std::string& name : set.Names()) {
    out << separator << name;
    separator = ", ";
  }
  return out << ']';
}
