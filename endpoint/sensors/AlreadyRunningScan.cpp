#include <sys/stat.h>

#include <algorithm>

#include "AlreadyRunning.h"
#include "CapabilityNames.h"
#include "EnrichUtils.h"
#include "EnrichmentCommon.h"
#include "Environment.h"
#include "Event.h"
#include "EventPerformanceMonitor.h"
#include "EventSources.h"
#include "EventTime.h"
#include "FdTracker.h"
#include "FileObjectInMemoryCache.h"
#include "HostPaths.h"

namespace {

constexpr uint32_t kScanParts = 390;

StatusCode ListFromProc(std::vector<PlatformProcesses::ProcessInfo>& list) {
  return PlatformProcesses::EnumerateProcesses(list, kScanParts);
}

AlreadyRunning::Lister gLister = &ListFromProc;

struct HashRequest {
  bool md5 = false, sha1 = false, sha256 = false;
  bool Any() const { return md5 || sha1 || sha256; }
  uint8_t Options() const { return FileHashOptions::Choose(md5, sha1, sha256); }
};

// Through the file-object cache, so a rescan hashes only executables that changed.
void SetHashes(ProcessEvent& event, const std::string& path, const HashRequest& request) {
  const std::shared_ptr<FileObject> file = FileObjectInMemoryCache::Global().GetOrPlain(path);
  if (!file) return;
  FileInfo info;
  if (file->GetInfoWithHashes(request.Options(), info) != StatusCode::Success || !info.hashes)
    return;
  const FileHashes& hashes = *info.hashes;
  if (request.md5 && !hashes.md5.empty()) event.SetMd5(hashes.md5);
  if (request.sha1 && !hashes.sha1.empty()) event.SetSha1(hashes.sha1);
  if (request.sha256 && !hashes.sha256.empty()) event.SetSha256(hashes.sha256);
}

// The fork of a process and its scan give one entity id: both take the start from the kernel's
// boot-relative time, cut to the clock tick. Whole seconds only when the boot epoch is unknown.
uint64_t StartTicks(const PlatformProcesses::ProcessInfo& info) {
  uint64_t ticks = 0;
  if (EnrichUtils::ProcStartTimeToTicks(info.startClockTicks, ticks) == StatusCode::Success)
    return ticks;
  return info.startTime * 10000000ull + EventTime::kEpochTicks;
}

bool SameInode(const std::string& a, const struct stat& target) {
  struct stat st;
  return stat(a.c_str(), &st) == 0 && st.st_ino == target.st_ino && st.st_dev == target.st_dev;
}

}  // namespace

std::string PreferMatchingPath(const std::string& link, const std::string& candidate,
                               const std::string& tracked) {
  if (candidate == tracked) return tracked;
  struct stat target;
  if (stat(link.c_str(), &target) != 0) return tracked;
  if (SameInode(tracked, target)) return tracked;
  return SameInode(candidate, target) ? candidate : tracked;
}

namespace AlreadyRunning {

void SetLister(Lister lister) { gLister = lister != nullptr ? lister : &ListFromProc; }

void ReportRunningProcesses(ProcessCallback callback, bool clearAfterwards) {
  EventSources& sources = EventSources::Instance();
  HashRequest hashes;
  {
    ReadLocked hold(sources.settingsLock);
    hashes.md5 = sources.hashMd5;
    hashes.sha1 = sources.hashSha1;
    hashes.sha256 = sources.hashSha256;
  }
  std::vector<SystemLib::MountEntry> mounts;
  SystemLib::ReadMountFile(HostPaths::Get("/proc/mounts"), false, mounts);
  SystemLib::MountEntry root;
  for (const SystemLib::MountEntry& entry : mounts) {
    if (entry.mountPoint == "/") {
      root = entry;
      break;
    }
  }
  uint64_t agentNamespace = 0;
  struct stat st;
  if (stat(HostPaths::Get("/proc/self/ns/mnt").c_str(), &st) == 0) agentNamespace = st.st_ino;

  std::vector<PlatformProcesses::ProcessInfo> list;
  gLister(list);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.startTime != b.startTime) return a.startTime < b.startTime;
    return a.pid < b.pid;
  });
  if (!list.empty()) OrderParentsFirst(list);
  const bool kubernetes = Environment::IsInKubernetes();

  for (const PlatformProcesses::ProcessInfo& info : list) {
    auto event = MakeProcessEvent(false);
    event->SetPerformanceEntry(EventPerformanceMonitor::Create(4, ""));
    const auto tid = static_cast<int32_t>(info.pid);
    const auto pid = static_cast<int32_t>(info.threadGroupId);
    event->SetTid(static_cast<uint32_t>(tid));
    event->SetParentPid(static_cast<uint32_t>(info.parentPid));
    const uint64_t start = StartTicks(info);
    event->SetTimestamp(start);
    event->SetUniquePid(EnrichmentCommon::MakeProcessEntityId(pid, start));
    if (!info.arguments.empty()) {
      std::string line;
      for (const std::string& arg : info.arguments) {
        if (!line.empty()) line += ' ';
        line += arg;
      }
      event->SetArgs(info.arguments);
      event->SetArgsCount(static_cast<uint32_t>(info.arguments.size()));
      event->SetCommandLine(std::move(line));
    }
    event->SetRealUserName(info.realUserName);
    event->SetEffectiveUserName(info.effectiveUserName);
    event->SetRealGroupName(info.realGroupName);
    event->SetEffectiveGroupName(info.effectiveGroupName);
    event->SetProcessName(info.name);
    event->SetSessionId(static_cast<uint32_t>(info.sessionId));
    event->SetSessionLeaderPid(static_cast<uint32_t>(info.sessionId));
    event->SetGroupLeaderPid(static_cast<uint32_t>(info.processGroupId));
    event->SetPid(pid);
    event->SetCapPermitted(CapabilitySet(info.permittedCapabilities));
    event->SetCapEffective(CapabilitySet(info.effectiveCapabilities));
    event->SetRuid(info.realUid);
    event->SetEuid(info.effectiveUid);
    event->SetRgid(info.realGid);
    event->SetEgid(info.effectiveGid);
    if (callback != nullptr) callback(pid, tid);

    const std::string proc = HostPaths::Get("/proc/" + std::to_string(tid));
    const std::string exeLink = proc + "/exe";
    if (hashes.Any()) SetHashes(*event, exeLink, hashes);
    SetRootMount(pid, agentNamespace, root, mounts);
    if (!info.executablePath.empty()) {
      const std::string tracked =
          FdTracker::ResolvePath(pid, DescriptorCaches::kWorkingDirectory, info.executablePath);
      const std::string chosen = PreferMatchingPath(exeLink, info.executablePath, tracked);
      event->SetProcessPath(FileSystemPath(chosen));
      if ((hashes.md5 && !event->HasMd5()) || (hashes.sha1 && !event->HasSha1()) ||
          (hashes.sha256 && !event->HasSha256())) {
        SetHashes(*event, chosen, hashes);
      }
    }
    FdTracker::TrackPath(pid, DescriptorCaches::kWorkingDirectory,
                         DescriptorCaches::kWorkingDirectory, info.workingDirectory, kubernetes);
    std::string cwd = info.workingDirectory;
    if (cwd.empty()) PlatformProcesses::ReadLinkTarget((proc + "/cwd").c_str(), cwd);
    if (!cwd.empty()) event->SetWorkingDirectory(FileSystemPath(cwd));
    for (const PlatformProcesses::OpenDescriptor& fd : info.openDescriptors) {
      if (fd.kind != "file" && fd.kind != "directory") continue;
      const auto number = static_cast<int32_t>(fd.fd);
      FdTracker::TrackPath(pid, number, DescriptorCaches::kWorkingDirectory, fd.description,
                           kubernetes);
      const std::string tracked = FdTracker::GetPath(pid, number);
      const std::string chosen = PreferMatchingPath(
          proc + "/fd/" + std::to_string(number), fd.description, tracked);
      FdTracker::TrackPath(pid, number, DescriptorCaches::kWorkingDirectory, chosen, true);
    }
    event->SetOpcode(3);
    if (pid == tid) SubmitToSink(event);
  }
  if (clearAfterwards) sources.descriptors.Clear();
}

}  // namespace AlreadyRunning
