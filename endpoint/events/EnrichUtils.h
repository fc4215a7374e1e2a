#pragma once

#include <cstdint>

#include "Event.h"
#include "ProcessCache.h"

// Completion of a process's cache entry from other sources than its own event: the parent's
// and the leaders' entries, the entry's earlier images, procfs and the container context. Run
// on the enrichment thread; each routine copies between two entries with one hold of each
// side, never both at once.
namespace EnrichUtils {

// The parent's image into the Parent fields, then the parent's group leader.
void EnrichParent(ProcessCache& cache, ProcessEvent* entry);
// Before an exec is folded in: the current image joins the previous ones (at most 16, the
// first always kept).
void RecordPreviousImage(ProcessEvent* entry);
// Terminal, start time and process group from /proc/<pid>/stat, unless the event already
// says what it would give; then the interactive flag and the supplemental groups.
void EnrichFromProcStat(ProcessEvent* entry, const ProcessEvent* event);
// The configured environment variables of the event's pid; never opens environ without a
// name to capture.
void CaptureEnvironment(ProcessEvent* entry, const ProcessEvent* event);

void EnrichSessionLeader(ProcessCache& cache, ProcessEvent* target);
void EnrichGroupLeader(ProcessCache& cache, ProcessEvent* target);
void EnrichEntryLeader(ProcessCache& cache, ProcessEvent* target);

// 0 when the entry's cgroup path is empty or names a pod (pod uid and container id then
// written); ProcessesMustContinue when it does not decode.
StatusCode DecodeKubernetesCgroup(ProcessEvent* entry);
// Tries the unified and "pids" lines of /proc/<pid>/cgroup; NotFound when none decodes.
StatusCode EnrichContainerFromProcfs(ProcessEvent* entry);
// The LXC container name of the cgroup path, as name and id.
void EnrichLxcContainer(ProcessEvent* entry);

// A procfs start time (clock ticks since boot) as 100-ns ticks since 1601.
StatusCode ProcStartTimeToTicks(uint64_t clockTicks, uint64_t& ticks);

}  // namespace EnrichUtils
