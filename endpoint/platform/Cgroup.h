#pragma once

#include <cstdint>
#include <string>

#include "StatusCode.h"

// Caps the CPU time of the whole agent with the kernel's CPU bandwidth control, in the agent's
// own group (kDefaultGroupName unless SetGroupName chose another) at the top of the cpu
// hierarchy (version 1, else the unified hierarchy, else a private version 1 mount). The
// hierarchy is chosen once per process.
namespace Cgroup {

constexpr const char* kDefaultGroupName = "norvaneendpoint";

// The group's name for the next ApplyCpuLimit that chooses the hierarchy: one path component of
// letters, digits, '.', '_' and '-', at most 64 bytes, not "." or "..". InvalidParameter
// otherwise, and the name stays.
StatusCode SetGroupName(const std::string& name);
std::string GroupName();

// percent of all online processors together, or of one when perCpu; at most 100. 0 means the
// quota is written and the calling process, with all its threads, runs inside the group.
StatusCode ApplyCpuLimit(uint32_t percent, bool perCpu);

// True once an ApplyCpuLimit has moved the agent into its group; never cleared, not even by
// Cleanup. The enrichment thread throttles itself until then.
bool IsCpuLimitApplied();

// Leaves and removes the group, and unmounts and removes a private mount. Runs at exit; after
// it the next ApplyCpuLimit chooses the hierarchy anew.
void Cleanup();

// The system calls behind the private mount and the processor count, for tests.
struct SystemCalls {
  int (*mount)(const char* source, const char* target, const char* type, unsigned long flags,
               const void* data);
  int (*umount)(const char* target);
  long (*onlineProcessors)();
  // Called after "+cpu" went to the unified root's cgroup.subtree_control; may be null.
  void (*controllerEnabled)(const std::string& groupPath);
};
void SetSystemCalls(const SystemCalls& calls);
void ResetSystemCalls();

}  // namespace Cgroup
