#include "EnrichmentCommon.h"

#include <filesystem>

#include "EventOptions.h"
#include "FieldAccess.h"
#include "GenericUtils.h"
#include "KDSUtilities.h"
#include "Log.h"

namespace EnrichmentCommon {

std::string MakeProcessEntityId(int32_t pid, uint64_t startTicks) {
  const uint64_t since1970 = startTicks >= kTicksTo1970 ? startTicks - kTicksTo1970 : 0;
  return KDSUtilities::MakeEntityId(pid, static_cast<int64_t>(since1970 / 10000000),
                                    (since1970 % 10000000) * 100);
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
