#include "EnrichmentCommon.h"

#include <unistd.h>

#include <filesystem>

#include "EventOptions.h"
#include "FieldAccess.h"
#include "GenericUtils.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "PlatformTime.h"

namespace EnrichmentCommon {

// The scan knows a start time only to the clock tick after boot (procfs), the fork to the
// nanosecond. Both are cut to the clock tick after boot before the second is taken, so the
// fork of a process and its scan give the same id, even when the start falls into the first
// clock tick of a second.
std::string MakeProcessEntityId(int32_t pid, uint64_t startTicks) {
  static const uint64_t tickSize = [] {
    const long rate = sysconf(_SC_CLK_TCK);
    return 10000000ull / static_cast<uint64_t>(rate > 0 ? rate : 100);
  }();
  uint64_t bootWallNs = 0;
  if (TimeUtils::BootRelativeToWallClock(bootWallNs, 0) == StatusCode::Success) {
    const uint64_t bootTicks = bootWallNs / 100 + kTicksTo1970;
    if (startTicks > bootTicks) startTicks -= (startTicks - bootTicks) % tickSize;
  }
  const uint64_t since1970 = startTicks >= kTicksTo1970 ? startTicks - kTicksTo1970 : 0;
  return KDSUtilities::MakeEntityId(pid, static_cast<int64_t>(since1970 / 10000000), 0);
}

void AttachCacheEntry(ProcessCache& cache, const std::shared_ptr<Event>& event,
                      std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (event->HasPid()) {
    ReadLocked locked(cache.Lock());
    cache.FindByPid(static_cast<uint32_t>(event->GetPid()), entry, true);
  }
  if (!event->HasEventCreated()) event->SetEventCreated(event->GetTimestamp());
}

void CopyProcessAncestry(const std::shared_ptr<Event>& event,
                         const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!event) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return;
  }
  if (!EventOptions::Global().AncestryInAllEvents.Get()) return;
  if (entry) {
    FieldAccess::CopyAncestry(*event, *entry);
  } else if (!event->HasProcessAncestry()) {
    event->SetProcessAncestry(TextList{});
  }
}

bool IsAgentUninstallProcess(const std::shared_ptr<Event>& event) {
  if (!event || event->GetEventType() != EventType::Process) return false;
  if (!event->HasCommandLine() || !event->HasProcessPath()) return false;
  std::filesystem::path name;
  if (GenericUtils::GetFileName(event->GetProcessPath().Text(), name) != StatusCode::Success)
    return false;
  if (name != "norvane-endpoint" && name != "ostrel-sentinel") return false;
  return event->GetCommandLine().find("uninstall") != std::string::npos;
}

std::shared_ptr<ProcessCacheEntry> FindLive(ProcessCache& cache, uint32_t pid) {
  std::shared_ptr<ProcessCacheEntry> found;
  ReadLocked locked(cache.Lock());
  cache.FindByPid(pid, found, false);
  return found;
}

}  // namespace EnrichmentCommon
