// What the kernel tests of the events component need of the machine.
#pragma once

#include <unistd.h>

#include <string>

// Empty when the tests can run here, else why they are skipped.
inline std::string KernelSkipReason() {
  if (geteuid() != 0) return "needs root";
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) return "the kernel has no BTF";
  return "";
}
