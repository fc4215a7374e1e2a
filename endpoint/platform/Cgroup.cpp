#include "Cgroup.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "File.h"
#include "HostPaths.h"
#include "Log.h"
#include "Mutex.h"
#include "SystemLib.h"
#include "TraceStatus.h"

namespace Cgroup {

namespace {


int SystemMount(const char* source, const char* target, const char* type, unsigned long flags,
                const void* data) {
  return ::mount(source, target, type, flags, data);
}
int SystemUmount(const char* target) { return ::umount(target); }
long SystemOnlineProcessors() { return sysconf(_SC_NPROCESSORS_ONLN); }

constexpr SystemCalls kSystemCalls{SystemMount, SystemUmount, SystemOnlineProcessors, nullptr};

struct CgroupState {
  Mutex lock;
  bool unified = false;
  bool initialised = false;
  bool available = false;
  bool joined = false;
  bool mounted = false;
  bool groupCreated = false;
  bool mountDirectoryCreated = false;
  std::string groupName = kDefaultGroupName;
  std::string groupPath;
  std::string mountPath;
  // The process that set things up: a forked child that exits must not undo them.
  pid_t owner = 0;
  SystemCalls calls = kSystemCalls;

  ~CgroupState() { Cleanup(); }
};

CgroupState state;
std::atomic<bool> cpuLimitApplied{false};

bool NamesCpu(std::string_view options) {
  if (options == "cpu") return true;
  if (options.substr(0, 4) == "cpu,") return true;
  if (options.size() >= 4 && options.substr(options.size() - 4) == ",cpu") return true;
  return options.find(",cpu,") != std::string_view::npos;
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// True only when the group's process list was read and is empty.
bool GroupHoldsNoProcess(const std::string& group) {
  File file;
  if (file.OpenRead(group + "/cgroup.procs", O_RDONLY) != StatusCode::Success) return false;
  char byte = 0;
  const int64_t got = file.Read(&byte, 1, false);
  file.Close();
  return got == 0;
}

void MountPrivateHierarchy() {
  if (!Exists(HostPaths::Get("/tmp"))) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return;
  }
  std::string pattern = HostPaths::Get("/tmp") + "/norvaneendpoint-cgroup-XXXXXX";
  std::vector<char> directory(pattern.begin(), pattern.end());
  directory.push_back('\0');
  if (mkdtemp(directory.data()) == nullptr) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return;
  }
  state.mountPath = directory.data();
  state.mountDirectoryCreated = true;
  if (state.calls.mount("cgroup", state.mountPath.c_str(), "cgroup", 0, "cpu") != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return;
  }
  state.mounted = true;
  state.unified = false;
}

void Detect() {
  ScopedLock hold(state.lock);
  state.initialised = true;
  state.owner = getpid();
  std::vector<SystemLib::MountEntry> mounts;
  StatusCode status = SystemLib::ReadMountFile(HostPaths::Get("/proc/mounts"), false, mounts);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  for (const SystemLib::MountEntry& entry : mounts) {
    if (entry.type != "cgroup" || !NamesCpu(entry.options)) continue;
    NV_LOG(LogTrace, "System cgroup info: filesystem name=[%s] mount path=[%s] mount options=[%s]",
           entry.type.c_str(), entry.mountPoint.c_str(), entry.options.c_str());
    state.mountPath = HostPaths::Get(entry.mountPoint);
    state.unified = false;
  }
  if (state.mountPath.empty()) {
    for (const SystemLib::MountEntry& entry : mounts) {
      if (entry.type != "cgroup2") continue;
      state.mountPath = HostPaths::Get(entry.mountPoint);
      state.unified = true;
    }
  }
  if (state.mountPath.empty()) MountPrivateHierarchy();
  if (state.mountPath.empty() || (state.mountDirectoryCreated && !state.mounted)) return;

  const char* probe = state.unified ? "/cpu.stat" : "/cpu.cfs_period_us";
  state.available = Exists(state.mountPath + probe);
  if (!state.available) return;
  state.groupPath = state.mountPath + "/" + state.groupName;
  // Left by an earlier run. A group that another process still runs in is another service's.
  if (Exists(state.groupPath) && GroupHoldsNoProcess(state.groupPath)) rmdir(state.groupPath.c_str());
  if (mkdir(state.groupPath.c_str(), 0755) == 0) {
    state.groupCreated = true;
  } else {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
  }
}

// Control files exist already: they are opened, never created.
StatusCode OpenControl(File& file, const std::string& path) {
  StatusCode status = file.OpenRead(path, O_WRONLY);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

StatusCode WriteControl(File& file, const void* data, size_t length) {
  int64_t written = file.Write(data, length, true);
  file.Close();
  if (written != static_cast<int64_t>(length)) NV_RETURN_TRACED(StatusCode::ExternalFailure);
  return StatusCode::Success;
}

StatusCode WriteFile(const std::string& path, const void* data, size_t length) {
  File file;
  StatusCode status = OpenControl(file, path);
  if (status != StatusCode::Success) return status;
  return WriteControl(file, data, length);
}

StatusCode WriteUnifiedQuota(const std::string& quota) {
  File file;
  if (file.OpenRead(state.groupPath + "/cpu.max", O_WRONLY) != StatusCode::Success) {
    // The controller is not yet enabled for the root's children.
    StatusCode status = WriteFile(state.groupPath + "/../cgroup.subtree_control", "+cpu", 4);
    if (status != StatusCode::Success) return status;
    if (state.calls.controllerEnabled != nullptr) state.calls.controllerEnabled(state.groupPath);
    status = OpenControl(file, state.groupPath + "/cpu.max");
    if (status != StatusCode::Success) return status;
  }
  return WriteControl(file, quota.data(), quota.size());
}

StatusCode WriteLimit(uint32_t percent, bool perCpu) {
  uint64_t quota = static_cast<uint64_t>(percent) * 1000;
  if (!perCpu) {
    long processors = state.calls.onlineProcessors();
    quota *= processors > 0 ? static_cast<uint64_t>(processors) : 1;
  }
  std::string text = std::to_string(quota);
  StatusCode status;
  if (state.unified) {
    status = WriteUnifiedQuota(text);
  } else {
    // Each text goes with its terminating zero byte.
    status = WriteFile(state.groupPath + "/cpu.cfs_period_us", "100000", 7);
    if (status == StatusCode::Success) {
      status = WriteFile(state.groupPath + "/cpu.cfs_quota_us", text.data(), text.size());
    }
  }
  if (status != StatusCode::Success) return status;
  status = WriteFile(state.groupPath + "/cgroup.procs", "0", 2);
  if (status != StatusCode::Success) return status;
  state.joined = true;
  cpuLimitApplied.store(true, std::memory_order_relaxed);
  return StatusCode::Success;
}

}  // namespace

StatusCode SetGroupName(const std::string& name) {
  const bool plain =
      !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
          std::string::npos;
  if (!plain) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  ScopedLock hold(state.lock);
  state.groupName = name;
  return StatusCode::Success;
}

std::string GroupName() {
  ScopedLock hold(state.lock);
  return state.groupName;
}

bool IsCpuLimitApplied() { return cpuLimitApplied.load(std::memory_order_relaxed); }

// Registered once the group is set up, so the clean-up runs before the objects built earlier
// (paths, logging) are destroyed; a process that ends through _exit keeps its group.
void CleanupAtExit() { Cleanup(); }

StatusCode ApplyCpuLimit(uint32_t percent, bool perCpu) {
  if (percent > 100) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  static std::atomic<pid_t> guarded{0};
  StatusCode result;
  {
    ScopedLock hold(state.lock);
    if (!state.initialised) Detect();
    if (!state.available) NV_RETURN_TRACED(StatusCode::NotSupported);
    result = WriteLimit(percent, perCpu);
  }
  const pid_t self = getpid();
  if (guarded.exchange(self) != self) std::atexit(&CleanupAtExit);
  return result;
}

void Cleanup() {
  ScopedLock hold(state.lock);
  if (state.owner != getpid()) {
    state.joined = state.groupCreated = state.mounted = state.mountDirectoryCreated = false;
  }
  if (state.joined) {
    File file;
    if (file.OpenRead(state.mountPath + "/cgroup.procs", O_WRONLY) == StatusCode::Success) {
      file.Write("0", 2, true);
    }
  }
  if (state.groupCreated) rmdir(state.groupPath.c_str());
  if (state.mounted) state.calls.umount(state.mountPath.c_str());
  if (state.mountDirectoryCreated) rmdir(state.mountPath.c_str());
  state.groupPath.clear();
  state.mountPath.clear();
  state.initialised = false;
  state.available = false;
  state.joined = false;
  state.mounted = false;
  state.groupCreated = false;
  state.mountDirectoryCreated = false;
}

void SetSystemCalls(const SystemCalls& calls) {
  ScopedLock hold(state.lock);
  state.calls = calls;
}

void ResetSystemCalls() { SetSystemCalls(kSystemCalls); }

}  // namespace Cgroup
