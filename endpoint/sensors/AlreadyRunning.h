#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PlatformProcesses.h"
#include "StatusCode.h"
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

namespace AlreadyRunning {

using ProcessCallback = void (*)(int32_t pid, int32_t tid);

// Hands one opcode-3 process event per running process to the sink, parents before children,
// and seeds the descriptor caches on the way; with clearAfterwards they are emptied again.
void ReportRunningProcesses(ProcessCallback callback, bool clearAfterwards);

// The process list the scan reads; replaceable by tests.
using Lister = StatusCode (*)(std::vector<PlatformProcesses::ProcessInfo>& list);
void SetLister(Lister lister);

}  // namespace AlreadyRunning

// tracked, unless candidate names the inode behind link and tracked does not.
std::string PreferMatchingPath(const std::string& link, const std::string& candidate,
                               const std::string& tracked);
