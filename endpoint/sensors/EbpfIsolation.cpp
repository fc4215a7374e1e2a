#include "EbpfIsolation.h"

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <mntent.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "EbpfSupport.h"
#include "File.h"
#include "InstallPaths.h"
#include "Log.h"
#include "NetworkHelper.h"
#include "StringLib.h"
#include "TraceStatus.h"

namespace {

constexpr const char* kIsolationLogSource = "Diz_HostIsolation.cpp";
constexpr const char* kIsolationKprobeObject = "KprobeConnectHook.bpf.o";
constexpr const char* kIsolationTracepointObject = "TracepointConnectHook.bpf.o";
constexpr const char* kIsolationTcObject = "TcFilter.bpf.o";
// The stand-in hook counts as the method after the three of the kprobe object.
constexpr int kIsolationStandInMethod = 3;

// Set while the kprobe forms of the connect hook are tried: on kernels that refuse them the
// tracepoint form follows, so their failures are expected and not worth a warning.
std::atomic<bool> isolationKprobeTrial{false};

int IsolationLogPrint(enum ebp_print_level level, const char* format, va_list args) {
  int32_t mine = level == EBP_WARN ? LogWarning : level == EBP_INFO ? LogInfo : LogDebug;
  if (mine != LogDebug && isolationKprobeTrial.load()) mine = LogDebug;
  if (Log::IsEnabled(mine)) Log::VPrintMessage(mine, kIsolationLogSource, 0, format, args);
  return 0;
}

bool IsolationBpfMounted(const std::string& mountPoint) {
  FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) table = setmntent("/etc/mtab", "re");
  if (table == nullptr) return false;
  bool found = false;
  while (const mntent* entry = getmntent(table)) {
    if (mountPoint == entry->mnt_dir && std::string("bpf") == entry->mnt_type) found = true;
  }
  endmntent(table);
  return found;
}

bool IsolationMountTableReadable() {
  return access("/proc/mounts", R_OK) == 0 || access("/etc/mtab", R_OK) == 0;
}

}  // namespace

EbpfIsolation& EbpfIsolation::Instance() {
  static EbpfIsolation* instance = new EbpfIsolation();
  return *instance;
}

void EbpfIsolation::Configure(EbpfIsolationSettings settings) {
  ScopedLock hold(lock_);
  settings_ = std::move(settings);
}

bool EbpfIsolation::Initialised() {
  ScopedLock hold(lock_);
  return initialised_;
}
bool EbpfIsolation::MountedByAgent() {
  ScopedLock hold(lock_);
  return mountedByAgent_;
}
bool EbpfIsolation::HookLoaded() {
  ScopedLock hold(lock_);
  return hookLoaded_;
}
int EbpfIsolation::HookMethod() {
  ScopedLock hold(lock_);
  return hookLoaded_ ? hookMethod_ : -1;
}
std::vector<std::string> EbpfIsolation::AttachedInterfaces() {
  ScopedLock hold(lock_);
  return attached_;
}

void EbpfIsolation::ResetForTest() {
  ScopedLock hold(lock_);
  if (hookLink_ != nullptr) bpf_link__destroy(hookLink_);
  if (hookObject_ != nullptr) bpf_object__close(hookObject_);
  hookLink_ = nullptr;
  hookObject_ = nullptr;
  supported_ = true;
  initialised_ = mountedByAgent_ = hookLoaded_ = false;
  hookMethod_ = -1;
  attached_.clear();
  mirror_.clear();
  settings_ = EbpfIsolationSettings();
}

std::string EbpfIsolation::ObjectPath(const std::string& name) {
  const std::string directory = settings_.objectDirectory.empty()
                                    ? InstallLib::GetCacheDirectory() + "eBPF/"
                                    : settings_.objectDirectory + "/";
  return directory + name;
}

StatusCode EbpfIsolation::ListInterfaces(std::vector<std::string>& names) {
  names.clear();
  if (settings_.listInterfaces) return settings_.listInterfaces(names);
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  for (const struct if_nameindex* at = list; at->if_index != 0; ++at) names.emplace_back(at->if_name);
  if_freenameindex(list);
  return StatusCode::Success;
}

StatusCode EbpfIsolation::EbpfInit() {
  ScopedLock hold(lock_);
  if (initialised_) return StatusCode::Success;
  StatusCode status = StatusCode::Success;
  const std::string& mountPoint = settings_.bpfMountPoint;
  if (!IsolationMountTableReadable()) {
    NV_LOG(LogError, "Failed to iterate mountpoints - /etc/mtab does not exist");
    status = StatusCode::InvalidFile;
  } else if (!IsolationBpfMounted(mountPoint)) {
    if (mount("none", mountPoint.c_str(), "bpf", 0, nullptr) != 0) {
      NV_LOG(LogError, "Failed to mount bpf fs at %s: error %d", mountPoint.c_str(), errno);
      status = StatusCode::ExternalFailure;
    } else {
      mountedByAgent_ = true;
      NV_LOG(LogDebug, "Mounted bpf filesystem at %s", mountPoint.c_str());
    }
  }
  if (status == StatusCode::Success) {
    for (const char* directory : {HI_PIN_TOP, HI_PIN_DIR}) {
      if (mkdir(directory, 0700) != 0 && errno != EEXIST) {
        NV_LOG(LogError, "Failed to create directory: %s, errno=%d", directory, errno);
        status = StatusCode::CreateFileFailed;
        break;
      }
    }
  }
  if (status == StatusCode::Success) {
    // Needless since the kernel charges BPF memory to the cgroup; a refusal (containers and
    // some virtual machines refuse it even to root) is no failure: a kernel that still needs it
    // refuses the programs, and that is reported where they load.
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
      NV_LOG(LogDebug, "Unable to increase memlock rlimit (errno %d); kernels from 5.11 on do "
                       "not need it", errno);
    }
    ebp_set_print(&IsolationLogPrint);
    initialised_ = true;
    return StatusCode::Success;
  }
  if (mountedByAgent_) {
    umount(mountPoint.c_str());
    mountedByAgent_ = false;
  }
  PlatformFile::RemoveTree(HI_PIN_TOP);
  NV_LOG(LogWarning, "EbpfInit returned [%s]", StatusCode::GetName(status));
  return status;
}

void EbpfIsolation::EbpfDeinit() {
  ScopedLock hold(lock_);
  if (initialised_ && PlatformFile::RemoveTree(HI_PIN_TOP) != StatusCode::Success)
    NV_LOG(LogError, "Failed to remove norvane dirs in bpf fs");
  if (mountedByAgent_) {
    if (umount(settings_.bpfMountPoint.c_str()) == 0) {
      mountedByAgent_ = false;
    } else {
      NV_LOG(LogError, "Failed to unmount bpf fs: error %d", errno);
      NV_LOG(LogWarning, "EbpfDeinit returned [%s]", StatusCode::GetName(StatusCode::ExternalFailure));
    }
  }
  initialised_ = false;
}

StatusCode EbpfIsolation::TryConnectHook(const std::string& path, int method, bool standIn) {
  NV_LOG(LogDebug, "Trying loading method %d", method);
  bpf_object* object = ebp_object_open(path.c_str());
  if (object == nullptr) {
    NV_LOG(LogError, "Failed to open %s BPF object", standIn ? "TracepointConnectHook" : "KprobeConnectHook");
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  for (int index : {EBP_ALLOWED_IPS, EBP_ALLOWED_PIDS, EBP_AGENT_PEERS, EBP_AGENT_SELF}) {
    const ebp_map_definition& map = ebp_map_definitions[index];
    if (ebp_map_set_pin_path(object, map.name, map.pin_path) != 0) {
      NV_LOG(LogError, "Failed to init %s BPF map", map.name);
      bpf_object__close(object);
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    }
  }
  bpf_link* link = ebp_load_and_attach(object, "tcp_v4_connect", standIn ? 0 : method);
  if (link == nullptr) {
    NV_LOG(LogInfo, "Failed to load and attach %s with method=%d", standIn ? "tracepoint" : "kprobe", method);
    bpf_object__close(object);
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  NV_LOG(LogInfo, "Load and attach worked with load method=%d", method);
  hookLink_ = link;
  hookObject_ = object;
  hookLoaded_ = true;
  hookMethod_ = method;
  return StatusCode::Success;
}

StatusCode EbpfIsolation::LoadConnectHook() {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  if (hookLoaded_) return StatusCode::Success;
  StatusCode status = EbpfInit();
  if (status != StatusCode::Success) return status;
  const std::string kprobe = ObjectPath(kIsolationKprobeObject);
  isolationKprobeTrial.store(true);
  bool attached = false;
  for (int method = 0; method <= 2 && !attached; ++method) {
    attached = TryConnectHook(kprobe, method, false) == StatusCode::Success;
  }
  isolationKprobeTrial.store(false);
  if (attached) return StatusCode::Success;
  NV_LOG(LogInfo, "Failed to load and attach BPF program to kprobe; trying the tracepoint hook");
  status = TryConnectHook(ObjectPath(kIsolationTracepointObject), kIsolationStandInMethod, true);
  if (status == StatusCode::Success) return status;
  NV_LOG(LogError, "Failed to load and attach BPF program to kprobe");
  NV_LOG(LogWarning, "EbpfLoadKprobeConnectHook returned [%s]", StatusCode::GetName(StatusCode::ExternalFailure));
  NV_RETURN_TRACED(StatusCode::ExternalFailure);
}

StatusCode EbpfIsolation::UnloadConnectHook() {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  if (hookLink_ == nullptr || hookObject_ == nullptr) {
    NV_LOG(LogWarning, "EbpfUnloadKprobeConnectHook returned [%s]", StatusCode::GetName(StatusCode::InvalidState));
    NV_RETURN_TRACED(StatusCode::InvalidState);
  }
  bpf_link__destroy(hookLink_);
  bpf_object__close(hookObject_);
  hookLink_ = nullptr;
  hookObject_ = nullptr;
  hookLoaded_ = false;
  NV_LOG(LogDebug, "Unloaded and detached KprobeConnectHook eBPF program");
  return StatusCode::Success;
}

StatusCode EbpfIsolation::LoadTcFilter(const std::string* interfaceName, bool probe) {
  ScopedLock hold(lock_);
  LIBBPF_OPTS(bpf_object_open_opts, options, .relaxed_maps = true, .pin_root_path = HI_PIN_DIR);
  const std::string path = ObjectPath(kIsolationTcObject);
  bpf_object* object = bpf_object__open_file(path.c_str(), &options);
  if (object == nullptr || libbpf_get_error(object) != 0) {
    NV_LOG(LogError, "Failed to open TcFilter BPF object");
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  StatusCode status = StatusCode::Success;
  int duplicate = -1;
  bpf_program* first = nullptr;
  bpf_program* program = nullptr;
  bpf_object__for_each_program(program, object) {
    bpf_program__set_type(program, BPF_PROG_TYPE_SCHED_CLS);
    bpf_program__set_ifindex(program, 0);
    if (first == nullptr) first = program;
  }
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, object) {
    bpf_map__set_ifindex(map, 0);
    if (bpf_map__name(map) != nullptr)
      bpf_map__set_pin_path(map, (std::string(HI_PIN_DIR "/") + bpf_map__name(map)).c_str());
  }
  if (first == nullptr || bpf_object__load(object) != 0) {
    NV_LOG(LogError, "Failed to load TcFilter BPF program");
    status = StatusCode::ExternalFailure;
  } else if (probe) {
    bpf_object__close(object);
    return StatusCode::Success;
  } else if (interfaceName == nullptr) {
    status = StatusCode::UnexpectedFailure;
  } else if ((duplicate = fcntl(bpf_program__fd(first), F_DUPFD_CLOEXEC, 1)) < 0) {
    NV_LOG(LogError, "Bad progFdDupd, errno=%d", errno);
    status = StatusCode::NotPermitted;
  } else if (netlink_qdisc_add(interfaceName->c_str()) != 0) {
    NV_LOG(LogError, "Failed to add qdisc for interface %s", interfaceName->c_str());
    status = StatusCode::ExternalFailure;
  } else {
    // Our own filter goes on the clsact the interface has or gets; others' filters stay.
    auto request = std::make_unique<netlink_request>();
    if (netlink_filter_add_begin(request.get(), interfaceName->c_str()) != 0) {
      NV_LOG(LogError, "netlink_filter_add_begin() failed for interface %s", interfaceName->c_str());
      status = StatusCode::ExternalFailure;
    } else if (netlink_filter_add_end(duplicate, request.get(), kIsolationTcObject) != 0) {
      NV_LOG(LogError, "netlink_filter_add_end() failed");
      netlink_filter_del(interfaceName->c_str());
      status = StatusCode::ExternalFailure;
    } else {
      NV_LOG(LogDebug, "TcFilter BPF program attached to tc for interface %s", interfaceName->c_str());
    }
  }
  if (status != StatusCode::Success) NV_LOG(LogWarning, "EbpfLoadTcFilter returned [%s]", StatusCode::GetName(status));
  bpf_object__close(object);
  if (duplicate >= 0) close(duplicate);
  return status;
}

StatusCode EbpfIsolation::EnableHostIsolation(bool probe) {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  StatusCode status = EbpfInit();
  if (status == StatusCode::Success) status = LoadConnectHook();
  if (status == StatusCode::Success && probe) return LoadTcFilter(nullptr, true);
  if (status == StatusCode::Success) {
    // The hook records the agent's own connects from now on; those open before are seeded.
    ebp_agent_self_set(static_cast<uint32_t>(getpid()));
    std::vector<NetworkHelper::Endpoint> own;
    NetworkHelper::AddActiveConnections(static_cast<int32_t>(getpid()), own);
    for (const auto& [port, address] : own) ebp_agent_peers_add(address);
    std::vector<std::string> names;
    status = ListInterfaces(names);
    for (size_t i = 0; status == StatusCode::Success && i < names.size(); ++i) {
      const std::string& name = names[i];
      if (name == "lo") continue;
      bool covered = false;
      for (const std::string& done : attached_) covered = covered || done == name;
      if (covered) continue;
      status = LoadTcFilter(&name, false);
      if (status == StatusCode::Success) attached_.push_back(name);
    }
  }
  if (status == StatusCode::Success) return status;
  NV_LOG(LogWarning, "EnableHostIsolation returned [%s]", StatusCode::GetName(status));
  DisableHostIsolation(false);
  return status;
}

void EbpfIsolation::RemovePins() {
  for (const ebp_map_definition& map : ebp_map_definitions) unlink(map.pin_path);
  mirror_.clear();
}

StatusCode EbpfIsolation::DisableHostIsolation(bool allInterfaces) {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  if (attached_.empty() && !allInterfaces && !initialised_) return StatusCode::Success;
  StatusCode status = EbpfInit();
  std::vector<std::string> names = attached_;
  if (status == StatusCode::Success && allInterfaces) status = ListInterfaces(names);
  if (status != StatusCode::Success) {
    NV_LOG(LogWarning, "DisableHostIsolation returned [%s]", StatusCode::GetName(status));
    return status;
  }
  for (const std::string& name : names) {
    if (name == "lo") continue;
    if (netlink_filter_del(name.c_str()) == 0)
      NV_LOG(LogDebug, "Deleted filter for interface %s", name.c_str());
    else
      NV_LOG(LogDebug, "Failed to del filter for interface %s (probably it did not exist)", name.c_str());
  }
  attached_.clear();
  if (hookLoaded_) {
    status = UnloadConnectHook();
    if (status != StatusCode::Success) return status;
  }
  RemovePins();
  return StatusCode::Success;
}

StatusCode EbpfIsolation::ClearSubnets() {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  StatusCode status = EbpfInit();
  if (status == StatusCode::Success && ebp_allowed_subnets_clear() != 0) {
    if (unlink(ebp_map_definitions[EBP_ALLOWED_SUBNETS].pin_path) != 0 && errno != ENOENT) {
      status = StatusCode::DeleteFileFailed;
    } else {
      status = RestartTcFilter();
    }
  }
  mirror_.clear();
  if (status != StatusCode::Success) NV_LOG(LogWarning, "HostIsolationClearIP4Whitelist returned [%s]", StatusCode::GetName(status));
  return status;
}

StatusCode EbpfIsolation::RestartTcFilter() {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  if (attached_.empty()) return StatusCode::Success;
  StatusCode status = EbpfInit();
  std::vector<std::string> names;
  if (status == StatusCode::Success) status = ListInterfaces(names);
  if (status == StatusCode::Success) {
    for (const std::string& name : names) {
      if (name != "lo") netlink_filter_del(name.c_str());
    }
    attached_.clear();
    status = EnableHostIsolation(false);
  }
  if (status != StatusCode::Success) NV_LOG(LogWarning, "RestartTcFilter returned [%s]", StatusCode::GetName(status));
  return status;
}

StatusCode EbpfIsolation::SetSubnets(const SubnetList& subnets) {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  if (subnets.size() > HostIsolationLists::kMaxSubnets) {
    NV_LOG(LogError, "Failed to apply Host Isolation IP4 exceptionlist - size over limit");
    NV_RETURN_TRACED(StatusCode::TooBig);
  }
  StatusCode status = EbpfInit();
  if (status != StatusCode::Success) return status;
  const auto contains = [](const SubnetList& list, const Ipv4Subnet& wanted) {
    for (const auto& entry : list) {
      if (*entry == wanted) return true;
    }
    return false;
  };
  bool onlyAdds = true;
  for (const auto& entry : mirror_) onlyAdds = onlyAdds && contains(subnets, *entry);
  if (!onlyAdds) {
    status = ClearSubnets();
    if (status != StatusCode::Success) return status;
  }
  for (const auto& entry : subnets) {
    if (contains(mirror_, *entry)) continue;
    char text[16] = {};
    StringLib::Ipv4ToString(entry->address, text, sizeof(text));
    if (ebp_allowed_subnets_add(entry->address, Ip::PrefixLength(entry->mask)) != 0) {
      NV_LOG(LogError, "Failed to add IP=%s, mask=%x to Host Isolation IP4 exceptionlist", text, entry->mask);
      NV_LOG(LogWarning, "HostIsolationSetIP4Whitelist returned [%s]", StatusCode::GetName(StatusCode::ExternalFailure));
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    }
    mirror_.push_back(std::make_shared<Ipv4Subnet>(*entry));
    NV_LOG(LogDebug, "Added exceptionlist item: IP = %s, mask = %x", text, entry->mask);
  }
  return StatusCode::Success;
}

StatusCode EbpfIsolation::SetPids(const std::vector<int64_t>& pids) {
  ScopedLock hold(lock_);
  if (!supported_) NV_RETURN_TRACED(StatusCode::NotSupported);
  if (pids.size() > HostIsolationLists::kMaxPids) {
    NV_LOG(LogError, "Failed to apply Host Isolation PID exceptionlist - size over limit");
    NV_RETURN_TRACED(StatusCode::TooBig);
  }
  StatusCode status = EbpfInit();
  if (status != StatusCode::Success) return status;
  if (ebp_allowed_pids_clear() != 0) {
    NV_LOG(LogError, "Failed to clear Host Isolation pid exceptionlist");
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  if (ebp_allowed_ips_clear() != 0) {
    NV_LOG(LogError, "Failed to clear Host Isolation IP exceptionlist");
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  for (int64_t pid : pids) {
    std::vector<NetworkHelper::Endpoint> open;
    NetworkHelper::AddActiveConnections(static_cast<int32_t>(pid), open);
    if (ebp_allowed_pids_add(static_cast<uint32_t>(pid)) != 0) {
      NV_LOG(LogError, "Failed to add %u to Host Isolation pid exceptionlist", static_cast<uint32_t>(pid));
      NV_LOG(LogWarning, "HostIsolationSetPidWhitelist returned [%s]", StatusCode::GetName(StatusCode::ExternalFailure));
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    }
    NV_LOG(LogDebug, "Added exceptionlist item: PID = %u", static_cast<uint32_t>(pid));
    for (const auto& [port, address] : open) {
      if (ebp_allowed_ips_add(address) != 0)
        NV_LOG(LogError, "Failed to add IP %d to Host Isolation IP exceptionlist", static_cast<int32_t>(address));
      else
        NV_LOG(LogDebug, "Added exceptionlist item: IP = %d", static_cast<int32_t>(address));
    }
  }
  return StatusCode::Success;
}

void EbpfIsolation::Shutdown() {
  ScopedLock hold(lock_);
  if (!supported_) return;
  DisableHostIsolation(false);
  if (PlatformFile::RemoveTree(HI_PIN_TOP) != StatusCode::Success)
    NV_LOG(LogError, "ShutDown: Failed to remove norvane dirs in bpf fs");
}

bool EbpfIsolation::IsEbpfSupported() {
  ScopedLock hold(lock_);
  if (!supported_) return false;
  bool result = EbpfInit() == StatusCode::Success;
  if (result) {
    result = EnableHostIsolation(true) == StatusCode::Success;
    DisableHostIsolation(false);
    EbpfDeinit();
  }
  supported_ = result;
  NV_LOG(LogInfo, "IsEbpfSupported returned [%d]", result ? 1 : 0);
  return result;
}
