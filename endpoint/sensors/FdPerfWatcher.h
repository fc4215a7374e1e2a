#pragma once

#include <cstdint>
#include <memory>

#include "PendingEventTable.h"
#include "PerfProbe.h"

class Event;

// Feeds the descriptor tracker from opens, fchdir, dups, fcntl duplicates, pivot_root and
// mount-namespace unshares, and emits the creation event of an open during which the kernel
// created a file.
namespace FdPerfWatcher {

void BindHandlers(ProbeTable& table);
// Empties the open, working-directory and duplicate tables and every descriptor table.
void ClearOnStop();

PendingEventTable& OpenTable();
// Shared with chdir of the process watcher.
PendingEventTable& WorkingDirectoryTable();
PendingEventTable& DuplicateTable();
PendingEventTable& RootChangeTable();
PendingEventTable& UnshareTable();

// The return predicate of chdir and fchdir: a path parked by chdir, else the descriptor
// parked by fchdir, becomes the working directory. Never emits.
bool WorkingDirectoryChanged(int32_t returnValue, int32_t tid, uint32_t pid,
                             std::shared_ptr<Event>& event);

std::shared_ptr<Event> OnOpenEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnOpenReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnFchdirEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnFchdirReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnDupEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnFcntlEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnDupReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnPivotRootEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnPivotRootReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnUnshareEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnUnshareReturn(const RawRecord& record, uint32_t pid);

}  // namespace FdPerfWatcher
