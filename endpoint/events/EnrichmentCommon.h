#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Event.h"
#include "ProcessCache.h"

// The preparation steps the enrichment thread runs for every event, and the helpers the
// process, network and file enrichment share.
namespace EnrichmentCommon {

// 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kTicksTo1970 = 116444736000000000ull;

// The one maker of process entity ids: pid and start time in 100-ns ticks since 1601, as the
// fork's timestamp and the scan's procfs start time (EnrichUtils::ProcStartTimeToTicks) give
// it.
std::string MakeProcessEntityId(int32_t pid, uint64_t startTicks);

// Looks the event's pid up in the cache (retired entries included) into the handle; a miss
// leaves it empty. Gives the event its creation time when it has none.
void AttachCacheEntry(ProcessCache& cache, const std::shared_ptr<Event>& event,
                      std::shared_ptr<ProcessCacheEntry>& entry);

// File and network events, while ancestry in all events is on: the entry's ancestry and
// descendant marks, and an empty ancestry when the process is not cached.
void CopyProcessAncestry(const std::shared_ptr<Event>& event,
                         const std::shared_ptr<ProcessCacheEntry>& entry);

// A process event of the agent's own executable whose command line asks for an uninstall.
bool IsAgentUninstallProcess(const std::shared_ptr<Event>& event);

// The live entry of the pid under the cache's read lock, or none.
std::shared_ptr<ProcessCacheEntry> FindLive(ProcessCache& cache, uint32_t pid);

}  // namespace EnrichmentCommon
