#include "AlreadyRunning.h"

#include <sys/stat.h>

#include <utility>

#include "Environment.h"
#include "EventSources.h"
#include "HostPaths.h"
#include "Log.h"

namespace AlreadyRunning {

void OrderParentsFirst(std::vector<PlatformProcesses::ProcessInfo>& list) {
  if (list.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidInput);
    return;
  }
  std::vector<PlatformProcesses::ProcessInfo> work = list;
  const size_t n = work.size();
  for (size_t i = 0; i < n; ++i) {
    // A chain of parents within one start second is shorter than the group, so a longer run
    // of swaps can only be a cycle of stale parent ids.
    size_t end = i + 1;
    while (end < n && work[end].startTime == work[i].startTime) ++end;
    const size_t budget = end - i;
    size_t swaps = 0;
    size_t j = i + 1;
    while (j < end) {
      if (work[j].pid != work[i].parentPid) {
        ++j;
        continue;
      }
      NV_LOG(LogDebug, "Swapping %s with %s, because of process start times",
             work[i].name.c_str(), work[j].name.c_str());
      std::swap(work[i], work[j]);
      ++swaps;
      j = swaps < budget ? i + 1 : j + 1;
    }
  }
  list = std::move(work);
}

void SetRootMount(int32_t pid, uint64_t agentNamespace, const SystemLib::MountEntry& agentRoot,
                  const std::vector<SystemLib::MountEntry>& agentMounts) {
  const std::string directory = HostPaths::Get("/proc/" + std::to_string(pid));
  struct stat st;
  if (stat((directory + "/ns/mnt").c_str(), &st) != 0) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
  const uint64_t mountNamespace = st.st_ino;
  DescriptorCaches& caches = EventSources::Instance().descriptors;
  caches.SetMountNamespace(pid, mountNamespace);
  if (mountNamespace == agentNamespace) return;

  std::vector<SystemLib::MountEntry> mounts;
  SystemLib::ReadMountFile(directory + "/mounts", false, mounts);
  const SystemLib::MountEntry* root = nullptr;
  for (const SystemLib::MountEntry& entry : mounts) {
    if (entry.mountPoint == "/") {
      root = &entry;
      break;
    }
  }
  if (root == nullptr) return;
  if (root->device == agentRoot.device || Environment::IsInKubernetes()) return;

  for (const SystemLib::MountEntry& entry : agentMounts) {
    if (entry.options != root->options || entry.type != root->type ||
        entry.device != root->device)
      continue;
    NV_LOG(LogInfo, "Setting the root mount for %d to %s", pid, entry.mountPoint.c_str());
    std::string path = entry.mountPoint;
    if (!path.empty() && path.back() == '/') path.pop_back();
    ScopedLock hold(caches.mutex);
    DescriptorCaches::StoreEntry(*caches.CacheOf(pid), DescriptorCaches::kRootDirectory, path);
  }
}

}  // namespace AlreadyRunning
