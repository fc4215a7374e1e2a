#pragma once

#include <functional>
#include <string>
#include <vector>

#include "IsolationBackend.h"
#include "Mutex.h"

struct bpf_link;
struct bpf_object;

struct EbpfIsolationSettings {
  // Where the objects are; empty: the "eBPF" folder of the cache directory.
  std::string objectDirectory;
  // The interface names to cover; empty: every interface of the host.
  std::function<StatusCode(std::vector<std::string>& names)> listInterfaces;
  // Where the BPF file system is mounted when it is not.
  std::string bpfMountPoint = "/sys/fs/bpf";
};

// Isolation in the kernel: the connect hook, the egress filter on every interface but lo, and
// the allow-list maps they share by pin path. One per process, every operation under its
// recursive lock; callers that hold the isolation state lock take it first.
class EbpfIsolation : public IsolationBackend {
 public:
  static EbpfIsolation& Instance();

  StatusCode Enable() override { return EnableHostIsolation(false); }
  StatusCode Disable(bool allInterfaces) override { return DisableHostIsolation(allInterfaces); }
  StatusCode SetSubnets(const SubnetList& subnets) override;
  StatusCode SetPids(const std::vector<int64_t>& pids) override;
  void Shutdown() override;

  StatusCode EbpfInit();
  void EbpfDeinit();
  StatusCode EnableHostIsolation(bool probe);
  StatusCode DisableHostIsolation(bool allInterfaces);
  StatusCode LoadTcFilter(const std::string* interfaceName, bool probe);
  StatusCode ClearSubnets();
  StatusCode RestartTcFilter();
  // The load and unload trial; after a failed one every operation answers NotSupported.
  bool IsEbpfSupported();

  void Configure(EbpfIsolationSettings settings);
  bool Initialised();
  bool MountedByAgent();
  bool HookLoaded();
  // The load method that loaded the hook: 0-2 the kprobe object, 3 the tracepoint one.
  int HookMethod();
  std::vector<std::string> AttachedInterfaces();
  // Forgets everything (the kernel objects stay) and makes operations supported again.
  void ResetForTest();

 private:
  EbpfIsolation() = default;
  StatusCode LoadConnectHook();
  StatusCode TryConnectHook(const std::string& path, int method, bool standIn);
  StatusCode UnloadConnectHook();
  StatusCode ListInterfaces(std::vector<std::string>& names);
  std::string ObjectPath(const std::string& name);
  void RemovePins();

  Mutex lock_;
  EbpfIsolationSettings settings_;
  bool supported_ = true;
  bool initialised_ = false;
  bool mountedByAgent_ = false;
  bool hookLoaded_ = false;
  int hookMethod_ = -1;
  bpf_link* hookLink_ = nullptr;
  bpf_object* hookObject_ = nullptr;
  std::vector<std::string> attached_;
  SubnetList mirror_;
};
