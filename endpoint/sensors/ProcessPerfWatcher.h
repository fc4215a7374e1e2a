#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>

#include "PendingEventTable.h"
#include "PerfProbe.h"

class Event;

// The process events of the kprobe mode that follow the perf task records: forks, threads and
// terminations, with the live threads of every process so that only a process's last thread
// reports its termination.
namespace ProcessPerfWatcher {

// Binds the handlers of this watcher into the process probe table by probe name.
void BindHandlers(ProbeTable& table);

void AddThread(int32_t pid, int32_t tid);
std::shared_ptr<Event> OnForkRecord(int32_t pid, int32_t parentPid);
// The termination parked for the thread by the exit probe, if any.
std::shared_ptr<Event> OnExitRecord(int32_t tid);
// Working directory of every process event; an exit record also drops the process's
// descriptor table.
void CompleteEvent(Event& event, bool exitRecord);
void PruneDead(const std::unordered_set<int32_t>& live);
// Empties the thread table; the exit table keeps its entries.
void ClearOnStop();

// The exit probe's handler (code is the 64-bit field behind the probe address).
std::shared_ptr<Event> OnDoExit(const RawRecord& record, uint32_t pid);

// For tests: whether the thread is known alive, and the exit table.
bool HasThread(int32_t pid, int32_t tid);
PendingEventTable& ExitTable();

// ExitCode of an exit code as do_exit receives it.
uint32_t ExitCodeOf(uint64_t code);

}  // namespace ProcessPerfWatcher
