#include "NoisyProcess.h"

#include "Log.h"
#include "ProcessCacheEntry.h"

namespace {

// Whether the identity was (re)filled or could stay as it was; false leaves nothing to sample.
bool FillNoisyIdentity(NoisyProcess& record, const ProcessCacheEntry& entry) {
  WriteLocked identity(record.identityLock);
  const bool wasSet = record.identitySet.load();
  if (wasSet && !record.parentCommandLine.empty()) return true;
  if (wasSet && !entry.HasParentCommandLine()) return true;
  if (!entry.HasUniquePid() || !entry.HasProcessName() || !entry.HasCommandLine()) {
    NV_TRACE_CLEANUP(StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore);
    NV_LOG(LogDebug, "Noisy process failed to update sample");
    return wasSet;
  }
  record.entityId = entry.GetUniquePid();
  record.executable = entry.GetProcessName();
  record.commandLine = entry.GetCommandLine();
  if (entry.HasParentCommandLine()) record.parentCommandLine = entry.GetParentCommandLine();
  record.identitySet.store(true);
  return true;
}

}  // namespace

StatusCode NoisyProcess::UpdateSample(const std::shared_ptr<ProcessCacheEntry>& entry,
                                      uint64_t nowTicks) {
  WriteLocked held(lock);
  if (!entry) return StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
  if (!FillNoisyIdentity(*this, *entry)) {
    return StatusCode::AnInvalidOrCorruptedEventWasFoundInTheStore;
  }
  lastSeen = nowTicks;
  const EventCountMap copy(entry->Statistics);
  counts.Merge(copy);
  sampled.store(true);
  return StatusCode::Success;
}

std::string NoisyProcess::GetName() const {
  ReadLocked held(lock);
  ReadLocked identity(identityLock);
  return commandLine;
}

uint64_t NoisyProcess::LastSeen() const {
  ReadLocked held(lock);
  return lastSeen;
}

std::string NoisyProcess::ParentCommandLine() const {
  ReadLocked identity(identityLock);
  return parentCommandLine;
}
