#include <bpf/btf.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BTF.h"
#include "Log.h"
#include "PerfGroupManager.h"
#include "NetworkPerfWatcher.h"
#include "PerfIterator.h"
#include "PerfProbeTables.h"
#include "ProcessPerfWatcher.h"
#include "StringTo.h"
#include "System.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kSetupReadLimit = 1ull << 30;
constexpr long kDebugfsMagic = 0x64626720;
constexpr long kTracefsMagic = 0x74726163;

StatusCode ReadSetupText(const std::string& path, std::string& text) {
  if (ReadTraceFsText(path, text, kSetupReadLimit) != StatusCode::Success) {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  return StatusCode::Success;
}

bool SetupPathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool ListsKernelSymbol(const std::string& kallsyms, const std::string& symbol) {
  return kallsyms.find(" T " + symbol + "\n") != std::string::npos ||
         kallsyms.find(" t " + symbol + "\n") != std::string::npos;
}

bool ParseReleaseNumber(const std::string& text, uint32_t& value) {
  return string_to_u32(text.data(), text.size(), &value) == StatusCode::Success;
}

std::vector<std::string> SplitRelease(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) {
      return parts;
    }
    start = at + 1;
  }
}

bool IsLegacyCredRelease(const std::string& release) {
  const auto dash = SplitRelease(release, '-');
  if (dash.size() < 2) {
    return false;
  }
  uint32_t n = 0;
  if (dash[0] == "4.19.0" && ParseReleaseNumber(dash[1], n) && n > 25) {
    return true;
  }
  const auto dots = SplitRelease(dash[0], '.');
  return dots.size() >= 3 && dots[0] == "4" && dots[1] == "14" && ParseReleaseNumber(dots[2], n) &&
         n > 333;
}

// The address of inet_release from kallsyms, matched as a whole name: 0 when hidden
// (kptr_restrict) or unparsable, which the network probes cannot use.
uint64_t FindInetRelease(const std::string& kallsyms) {
  for (const char* pattern : {" T inet_release\n", " t inet_release\n"}) {
    const size_t at = kallsyms.find(pattern);
    if (at == std::string::npos) {
      continue;
    }
    if (at < 16 || (at > 16 && kallsyms[at - 17] != '\n')) {
      return 0;
    }
    const std::string hex = kallsyms.substr(at - 16, 16);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(hex.c_str(), &end, 16);
    if (errno != 0 || end != hex.c_str() + 16 || value == ~0ull) {
      return 0;
    }
    return value;
  }
  return 0;
}

void ClearHandler(ProbeTable& table, size_t index) {
  if (index < table.size()) {
    table[index].handler = nullptr;
  }
}

}  // namespace

void SelectProbeSymbols(const std::string& kallsyms, ProbeTable& table, size_t count) {
  for (size_t i = 0; i < count && i < table.size(); ++i) {
    ProbeDefinition& d = table[i];
    if (d.primarySymbol.rfind("sys_", 0) != 0 || ListsKernelSymbol(kallsyms, d.primarySymbol)) {
      continue;
    }
    if (ListsKernelSymbol(kallsyms, d.alternativeSymbol)) {
      d.activeDefinition = d.alternativeDefinition;
    }
  }
}

bool ContainsFunctionLine(const std::string& text, const std::string& name) {
  if (name.empty()) {
    return false;
  }
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') {
      continue;
    }
    const size_t end = at + name.size();
    if (end == text.size() || strchr("\t\n .", text[end]) != nullptr) {
      return true;
    }
  }
  return false;
}

StatusCode PerfGroupManager::MakeTraceFsAvailable() {
  // Static tracepoints need only the events folder.
  const char* needed = probes_.tracepointsOnly ? "/events" : "/kprobe_events";
  for (const auto& candidate : system_->tracefsCandidates) {
    const std::string events = candidate + needed;
    if (!SetupPathExists(events)) {
      continue;
    }
    struct statfs info {};
    if (system_->statfsCall(events.c_str(), &info) != 0) {
      NV_RETURN_SYSTEM(StatusCode::CouldNotMountAFilesystem, errno);
    }
    if (info.f_type != kDebugfsMagic && info.f_type != kTracefsMagic) {
      NV_RETURN_TRACED(StatusCode::CouldNotMountAFilesystem);
    }
    tracefsRoot_ = candidate;
    return StatusCode::Success;
  }
  if (system_->mountDebugfs(system_->debugfsMountPoint.c_str()) != 0) {
    NV_RETURN_SYSTEM(StatusCode::CouldNotMountAFilesystem, errno);
  }
  if (!SetupPathExists(system_->debugfsTracing + "/kprobe_events")) {
    if (system_->umount(system_->debugfsMountPoint.c_str()) != 0) {
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::NotSupported);
    }
    NV_RETURN_TRACED(StatusCode::NotSupported);
  }
  mountedDebugfs_ = true;
  tracefsRoot_ = system_->debugfsTracing;
  return StatusCode::Success;
}

void PerfGroupManager::ReleaseTraceFs() {
  if (mountedDebugfs_ && system_->umount(system_->debugfsMountPoint.c_str()) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
  }
  mountedDebugfs_ = false;
}

StatusCode PerfGroupManager::LearnKernelFacts(const std::string& kallsyms) {
  facts_.oldCapabilitySet = false;
  for (const char* type : {" D ", " d ", " R ", " r "}) {
    if (kallsyms.find(std::string(type) + "__cap_empty_set") != std::string::npos) {
      facts_.oldCapabilitySet = true;
      break;
    }
  }
  facts_.credUidOffset = -1;
  facts_.credCapInheritableOffset = -1;
  if (system_->credOffsets) {
    system_->credOffsets(facts_.credUidOffset, facts_.credCapInheritableOffset);
  } else if (struct btf* btf = btf__load_vmlinux_btf(); btf != nullptr) {
    facts_.credUidOffset = static_cast<int32_t>(BTF::MemberOffset(btf, "cred.uid"));
    facts_.credCapInheritableOffset =
        static_cast<int32_t>(BTF::MemberOffset(btf, "cred.cap_inheritable"));
    btf__free(btf);
  }
  if (facts_.credUidOffset == -1) {
    std::string release;
    StatusCode status = StatusCode::Success;
    if (system_->kernelRelease) {
      status = system_->kernelRelease(release);
    } else {
      std::string name, node, version, machine;
      status = System::GetKernelInfo(name, node, release, version, machine);
    }
    if (status != StatusCode::Success) {
      NV_RETURN_TRACED(StatusCode::ExternalFailure);
    }
    facts_.legacyCredLayout = IsLegacyCredRelease(release);
  }
  return StatusCode::Success;
}

StatusCode PerfGroupManager::ChooseNetworkProbes() {
  std::string functions;
  if (ReadSetupText(tracefsRoot_ + "/available_filter_functions", functions) !=
      StatusCode::Success) {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  ProbeTable& net = probes_.network;
  if (ContainsFunctionLine(functions, "secure_tcp_seq_and_ts_off")) {
    ClearHandler(net, 0);
    ClearHandler(net, 1);
  } else if (ContainsFunctionLine(functions, "secure_tcp_sequence_number")) {
    ClearHandler(net, 1);
    ClearHandler(net, 2);
  } else if (ContainsFunctionLine(functions, "secure_tcp_seq")) {
    ClearHandler(net, 0);
    ClearHandler(net, 2);
  } else {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  ClearHandler(net, ContainsFunctionLine(functions, "inet_bind2_bucket_create") ? 3 : 4);
  networkCount_ = ContainsFunctionLine(functions, "tcp_sendpage") ? 28 : 27;
  return StatusCode::Success;
}

StatusCode PerfGroupManager::Setup() {
  if (setUp_) {
    return StatusCode::Success;
  }
  StatusCode status = MakeTraceFsAvailable();
  if (status != StatusCode::Success) {
    return status;
  }
  cpuCount_ = get_nprocs();
  rings_.clear();
  for (int32_t cpu = 0; cpu < cpuCount_; ++cpu) {
    rings_.push_back(std::make_shared<PerfIterator>(this));
  }
  needRecord_.assign(static_cast<size_t>(cpuCount_), true);

  std::string kallsyms;
  if (!probes_.tracepointsOnly) {
    status = ReadSetupText(system_->kallsyms, kallsyms);
    if (status != StatusCode::Success) {
      return status;
    }
  }
  SelectProbeSymbols(kallsyms, probes_.leader, probes_.leader.size());
  leader_ = std::make_shared<PerfWatcher>(probes_.leader, probes_.leader.size(), this, false);
  if (probes_.tracepointsOnly) {
    processCount_ = probes_.process.size();
    process_ = std::make_shared<PerfWatcher>(probes_.process, processCount_, this, true);
    file_ = std::make_shared<PerfWatcher>(probes_.file, probes_.file.size(), this, false);
    descriptor_ =
        std::make_shared<PerfWatcher>(probes_.descriptor, probes_.descriptor.size(), this, false);
    networkCount_ = probes_.network.size();
    network_ = std::make_shared<PerfWatcher>(probes_.network, networkCount_, this, false);
    setUp_ = true;
    return StatusCode::Success;
  }

  processCount_ = system_->hasExecveat() ? 16 : 14;
  status = LearnKernelFacts(kallsyms);
  if (status != StatusCode::Success) {
    return status;
  }
  ProcessPerfWatcher::SetCredentialLayout(ProcessPerfWatcher::ChooseCredentialLayout(
      facts_.credUidOffset, facts_.credCapInheritableOffset, facts_.legacyCredLayout,
      facts_.oldCapabilitySet));
  SelectProbeSymbols(kallsyms, probes_.process, processCount_);
  process_ = std::make_shared<PerfWatcher>(probes_.process, processCount_, this, true);
  SelectProbeSymbols(kallsyms, probes_.file, probes_.file.size());
  file_ = std::make_shared<PerfWatcher>(probes_.file, probes_.file.size(), this, false);

  std::string functions;
  if (ReadSetupText(tracefsRoot_ + "/available_filter_functions", functions) !=
      StatusCode::Success) {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  if (functions.find("do_sys_openat2") != std::string::npos && probes_.descriptor.size() >= 2) {
    const ProbeTable pair = PerfProbeTables::OpenAt2Pair();
    for (size_t i = 0; i < 2; ++i) {
      const PerfRecordHandler handler = probes_.descriptor[i].handler;
      probes_.descriptor[i] = pair[i];
      probes_.descriptor[i].handler = handler;
    }
  }
  SelectProbeSymbols(kallsyms, probes_.descriptor, probes_.descriptor.size());
  descriptor_ =
      std::make_shared<PerfWatcher>(probes_.descriptor, probes_.descriptor.size(), this, false);

  status = ChooseNetworkProbes();
  if (status != StatusCode::Success) {
    return status;
  }
  facts_.inetReleaseAddress = FindInetRelease(kallsyms);
  if (facts_.inetReleaseAddress == 0) {
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  NetworkPerfWatcher::SetInetReleaseAddress(facts_.inetReleaseAddress);
  SelectProbeSymbols(kallsyms, probes_.network, networkCount_);
  network_ = std::make_shared<PerfWatcher>(probes_.network, networkCount_, this, false);
  setUp_ = true;
  return StatusCode::Success;
}
