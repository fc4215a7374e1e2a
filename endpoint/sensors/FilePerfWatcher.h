#pragma once

#include <cstdint>
#include <memory>

#include "PendingEventTable.h"
#include "PerfProbe.h"

class Event;

// Deletions and renames of the kprobe mode, with their paths made absolute when the call
// enters, and the mark on a pending open during which the kernel created a file.
namespace FilePerfWatcher {

void BindHandlers(ProbeTable& table);
// Empties the rename and delete tables and the open table the creation mark uses.
void ClearOnStop();

PendingEventTable& RenameTable();
PendingEventTable& DeleteTable();

std::shared_ptr<Event> OnRenameatEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnRenameEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnRenameReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCreationNotify(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnUnlinkEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnUnlinkatEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnDeleteReturn(const RawRecord& record, uint32_t pid);

}  // namespace FilePerfWatcher
