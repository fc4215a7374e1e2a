#include <string>
#include <string_view>
#include <vector>

#include "EnrichUtils.h"
#include "HostPaths.h"
#include "Log.h"
#include "Mutex.h"
#include "ProcFile.h"
#include "Regex.h"

namespace EnrichUtils {
namespace {

constexpr const char* kKubernetesPattern =
    "(\\/kubepods(?:.slice)?)?\\/(?:kubepods-)?(?:burstable|besteffort|guaranteed)?(?:.slice)?"
    "(?:\\/)?(?:kubepods-)?(?:burstable-|besteffort-|guaranteed-)?pod([a-f0-9-_]*)(?:.slice)?"
    "\\/(?:cri-containerd-)?([a-f0-9]*)(?:.scope)?";
constexpr const char* kLxcPattern = "lxc\\.payload\\.([^/]+)";
constexpr std::string_view kLxcMarker = "lxc.payload.";

// Compiled on first use; a failed compilation is tried again on the next call.
StatusCode Compiled(const char* pattern, Regex*& out) {
  static PlainMutex mutex;
  static Regex kubernetes;
  static Regex lxc;
  Regex& regex = pattern == kKubernetesPattern ? kubernetes : lxc;
  ScopedLock locked(mutex);
  if (!regex.IsCompiled()) {
    const StatusCode status = regex.Compile(pattern, Regex::DotAll);
    if (status != StatusCode::Success) return status;
  }
  out = &regex;
  return StatusCode::Success;
}

std::string FormatPodUid(std::string uid) {
  if (uid.size() == 32) {
    return uid.substr(0, 8) + "-" + uid.substr(8, 4) + "-" + uid.substr(12, 4) + "-" +
           uid.substr(16, 4) + "-" + uid.substr(20);
  }
  for (char& c : uid)
    if (c == '_') c = '-';
  return uid;
}

}  // namespace

StatusCode DecodeKubernetesCgroup(ProcessEvent* entry) {
  if (entry == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  const std::string& path = entry->CgroupPath;
  if (path.empty()) return StatusCode::Success;
  NV_LOG(LogDebug, "cgroup string to decode is %s", path.c_str());
  Regex* regex = nullptr;
  StatusCode status = Compiled(kKubernetesPattern, regex);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  std::vector<std::string> groups;
  status = regex->Match(path.data(), path.size(), groups);
  if (status != StatusCode::Success || groups.size() != 4) {
    NV_TRACE_CLEANUP(StatusCode::ProcessesMustContinue);
    return StatusCode::ProcessesMustContinue;
  }
  entry->PodUid = FormatPodUid(std::move(groups[2]));
  entry->Event::ContainerId = std::move(groups[3]);
  NV_LOG(LogDebug, "Decoded pod uuid=%s, container id=%s", entry->PodUid.c_str(),
         entry->Event::ContainerId.c_str());
  return StatusCode::Success;
}

StatusCode EnrichContainerFromProcfs(ProcessEvent* entry) {
  if (entry == nullptr) {
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  const int32_t pid = entry->GetPid();
  const std::string path = HostPaths::Get("/proc/" + std::to_string(pid) + "/cgroup");
  std::vector<ProcFile::CgroupEntry> lines;
  const StatusCode status = ProcFile::ReadCgroups(path.c_str(), lines);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return status;
  }
  NV_LOG(LogDebug, "Found %lu cgroups for pid(%d)", static_cast<unsigned long>(lines.size()), pid);
  for (const ProcFile::CgroupEntry& line : lines) {
    if (line.hierarchyId != 0 && line.controllers != "pids") continue;
    NV_LOG(LogDebug, "cgroup: id=%d type=%s path=%s", static_cast<int>(line.hierarchyId),
           line.controllers.c_str(), line.path.c_str());
    entry->CgroupPath = line.path;
    const StatusCode decoded = DecodeKubernetesCgroup(entry);
    if (decoded == StatusCode::ProcessesMustContinue) continue;
    if (decoded != StatusCode::Success) NV_TRACE_CLEANUP(decoded);
    return decoded;
  }
  NV_TRACE_SET(StatusCode::NotFound);
  return StatusCode::NotFound;
}

void EnrichLxcContainer(ProcessEvent* entry) {
  // Nearly every fork and exec comes here; the text the pattern needs is looked for first.
  if (entry == nullptr || entry->CgroupPath.find(kLxcMarker) == std::string::npos) return;
  Regex* regex = nullptr;
  const StatusCode status = Compiled(kLxcPattern, regex);
  if (status != StatusCode::Success) {
    NV_TRACE_CLEANUP(status);
    return;
  }
  std::vector<std::string> groups;
  if (regex->Match(entry->CgroupPath.data(), entry->CgroupPath.size(), groups) !=
          StatusCode::Success ||
      groups.size() != 2)
    return;
  entry->SetContainerName(groups[1]);
  entry->SetContainerId(groups[1]);
  NV_LOG(LogDebug, "LXC container name=%s from cgroup path=%s", groups[1].c_str(),
         entry->CgroupPath.c_str());
}

}  // namespace EnrichUtils
