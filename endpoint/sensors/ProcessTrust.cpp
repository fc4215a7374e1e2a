#include "ProcessTrust.h"

#include <filesystem>
#include <memory>

#include "BpfWatcher.h"
#include "Cron.h"
#include "Entry.h"
#include "EventSources.h"
#include "FilterList.h"
#include "Log.h"
#include "Mutex.h"
#include "PlatformProcesses.h"
#include "PlexonWatcher.h"
#include "TraceStatus.h"
#include "Trust.h"
#include "Value.h"

namespace {

constexpr uint32_t kTrustJobPeriodSeconds = 60;

PlainMutex listerLock;
TrustProcessLister& Lister() {
  static auto* lister = new TrustProcessLister();
  return *lister;
}

StatusCode ListProcesses(std::vector<std::pair<uint32_t, std::string>>& out) {
  {
    ScopedLock hold(listerLock);
    if (Lister()) return Lister()(out);
  }
  std::vector<PlatformProcesses::ProcessInfo> processes;
  const StatusCode status =
      PlatformProcesses::EnumerateProcesses(processes, PlatformProcesses::DetailNames);
  if (status != StatusCode::Success) return status;
  for (const auto& info : processes)
    out.emplace_back(static_cast<uint32_t>(info.pid), info.executablePath);
  return StatusCode::Success;
}

bool Qualifies(EventSources& sources) {
  return !sources.watchers.empty() &&
         (sources.captureMode == CaptureMode::Ebpf || sources.captureMode == CaptureMode::Plexon);
}

plexon_queue* QueueOf(EventSources& sources) {
  Watcher* first = sources.watchers.front().get();
  if (sources.captureMode == CaptureMode::Plexon) {
    auto* watcher = dynamic_cast<PlexonWatcher*>(first);
    return watcher == nullptr ? nullptr : watcher->GetQueue();
  }
  auto* watcher = dynamic_cast<BpfWatcher*>(first);
  return watcher == nullptr ? nullptr : watcher->GetQueue();
}

}  // namespace

bool MatchTrustedPids(const std::vector<std::pair<uint32_t, std::string>>& processes,
                      const std::vector<std::string>& trustedPaths, std::vector<uint32_t>& pids) {
  const std::vector<std::filesystem::path> paths(trustedPaths.begin(), trustedPaths.end());
  pids.clear();
  for (const auto& [pid, executable] : processes) {
    const std::filesystem::path exe(executable);
    for (const std::filesystem::path& path : paths) {
      // Element by element: doubled separators match, links are not followed.
      if (path.compare(exe) != 0) continue;
      if (pids.size() == kMaxTrustedPids) return false;
      NV_LOG(LogDebug, "trusting pid=%ld, path=%s", static_cast<long>(pid), executable.c_str());
      pids.push_back(pid);
      break;
    }
  }
  return true;
}

void SetTrustProcessLister(TrustProcessLister lister) {
  ScopedLock hold(listerLock);
  Lister() = std::move(lister);
}

void SetLinuxTrustedApps(const Value::Map& document) {
  size_t count = 0;
  if (document.GetVectorSize("entries", count) != StatusCode::Success) {
    NV_TRACE_CLEANUP(StatusCode::InvalidFormat);
    return;
  }
  if (count > kMaxTrustedPaths) {
    NV_TRACE_CLEANUP(StatusCode::OutOfRange);
    return;
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    std::string path;
    const StatusCode status = Entry::GetStringAtPath(
        document, "entries[" + std::to_string(i) + "].entries[0].value", path);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return;
    }
    NV_LOG(LogTrace, "Adding %s to trusted binary paths", path.c_str());
    paths.push_back(std::move(path));
  }
  EventSources& sources = EventSources::Instance();
  {
    ScopedLock hold(sources.trustedPathsLock);
    if (paths.empty() && sources.trustedPaths.empty()) return;
    sources.trustedPaths = paths;
  }
  ScopedLock hold(sources.trustJobLock);
  if (!sources.trustJobRegistered) {
    Cron* cron = Cron::Get();
    if (cron == nullptr ||
        cron->AddJob(&ProcessTrustCronHandler, nullptr, kTrustJobPeriodSeconds) != StatusCode::Success) {
      NV_LOG(LogError, "Failed to initialize Linux trusted apps");
      NV_TRACE_CLEANUP(StatusCode::InvalidState);
      NV_LOG(LogError, "Failed to set Linux trusted apps trustlist");
      NV_TRACE_CLEANUP(StatusCode::InvalidState);
      return;
    }
    sources.trustJobRegistered = true;
  }
  if (!paths.empty())
    NV_LOG(LogDebug, "Successfully set Linux trusted apps trustlist, count=%ld",
           static_cast<long>(paths.size()));
}

void RemoveProcessTrustJob() {
  EventSources& sources = EventSources::Instance();
  ScopedLock hold(sources.trustJobLock);
  if (!sources.trustJobRegistered) return;
  if (Cron* cron = Cron::Get()) cron->RemoveJob(&ProcessTrustCronHandler);
  sources.trustJobRegistered = false;
}

void ProcessTrustCronHandler(void*) {
  EventSources& sources = EventSources::Instance();
  {
    ScopedLock hold(sources.watchersLock);
    if (!Qualifies(sources)) return;
  }
  std::vector<std::pair<uint32_t, std::string>> processes;
  if (ListProcesses(processes) != StatusCode::Success) {
    NV_LOG(LogError, "Failed to get process list for trusted apps");
    return;
  }
  std::vector<std::string> paths;
  {
    ScopedLock hold(sources.trustedPathsLock);
    paths = sources.trustedPaths;
  }
  std::vector<uint32_t> pids;
  if (!MatchTrustedPids(processes, paths, pids)) {
    NV_LOG(LogError, "Max number (%d) of trusted pids exceeded", static_cast<int>(kMaxTrustedPids));
    return;
  }
  ScopedLock hold(sources.watchersLock);
  if (!Qualifies(sources)) return;
  plexon_queue* queue = QueueOf(sources);
  if (queue == nullptr) {
    NV_LOG(LogDebug, "Error: plexon queue is NULL");
    NV_LOG(LogError, "Failed to set process trustlist");
    return;
  }
  if (plexon_queue_clear_trusted_pids(queue) != 0) {
    NV_LOG(LogError, "Failed to reset trusted pids, errno=%d", errno);
    NV_LOG(LogError, "Failed to set process trustlist");
    return;
  }
  for (const uint32_t pid : pids) {
    if (plexon_queue_add_trusted_pid(queue, static_cast<int32_t>(pid)) != 0) {
      NV_LOG(LogError, "Failed to add trusted pid=%u, errno=%d", pid, errno);
      NV_LOG(LogError, "Failed to set process trustlist");
      return;
    }
  }
  NV_LOG(LogDebug, "Successfully set process trustlist, count=%ld", static_cast<long>(pids.size()));
}

namespace Trust {

StatusCode SetLists(const Value::Map* user, const Value::Map* global) {
  if (user != nullptr) SetLinuxTrustedApps(*user);
  return Set(user, global);
}

}  // namespace Trust
