#pragma once

#include <cstdint>
#include <vector>

#include "PlatformProcesses.h"
#include "SystemLib.h"

// Steps of the scan of processes that run before the capture starts.
namespace AlreadyRunning {

// On a list sorted by start time and pid: within each start second a parent is moved before
// its child. Records of different start seconds never move.
void OrderParentsFirst(std::vector<PlatformProcesses::ProcessInfo>& list);

// Records the process's mount namespace and, for a process in another namespace whose root is
// one of the agent's mounts, that mount's path as the process's root folder.
void SetRootMount(int32_t pid, uint64_t agentNamespace, const SystemLib::MountEntry& agentRoot,
                  const std::vector<SystemLib::MountEntry>& agentMounts);

}  // namespace AlreadyRunning
