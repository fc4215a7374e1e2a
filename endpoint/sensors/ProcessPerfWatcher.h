#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>

#include "PendingEventTable.h"
#include "PerfProbe.h"

class Event;

// The process events of the kprobe mode: forks, execs assembled from their entry, argument,
// credential, tracepoint and return records, terminations of a process's last thread, user and
// group id changes, setsid and unshare; chdir feeds the descriptor tracker.
namespace ProcessPerfWatcher {

// Byte offsets in struct cred of the values the credentials probe reads.
struct CredentialLayout {
  uint32_t ruid = 4;
  uint32_t rgid = 8;
  uint32_t euid = 20;
  uint32_t egid = 24;
  uint32_t permitted = 48;
  uint32_t effective = 56;
};
CredentialLayout ChooseCredentialLayout(int32_t uidOffset, int32_t capInheritableOffset,
                                        bool legacyLayout, bool oldCapabilitySet);
void SetCredentialLayout(const CredentialLayout& layout);

// Binds the handlers of this watcher into the process probe table by probe name.
void BindHandlers(ProbeTable& table);

void AddThread(int32_t pid, int32_t tid);
std::shared_ptr<Event> OnForkRecord(int32_t pid, int32_t parentPid);
// The termination parked for the thread by the exit probe, if any.
std::shared_ptr<Event> OnExitRecord(int32_t tid);
// Fork start time and working directory of every process event; an exit record also drops
// the process's descriptor table.
void CompleteEvent(Event& event, bool exitRecord);
void PruneDead(const std::unordered_set<int32_t>& live);
// Empties the thread, exec and credentials tables; the exit table keeps its entries.
void ClearOnStop();

// The probe handlers.
std::shared_ptr<Event> OnExecveEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnExecveatEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnExecTracepoint(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnArgumentChunk0(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnArgumentChunk1(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnArgumentChunk2(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnExecReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnDoExit(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCommitCreds(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnIdChange(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCommitCredsReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnSetsidReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnUnshareReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnChdirEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnChdirReturn(const RawRecord& record, uint32_t pid);

// For tests: whether the thread is known alive, and the pending tables.
bool HasThread(int32_t pid, int32_t tid);
PendingEventTable& ExitTable();
PendingEventTable& ExecTable();
PendingEventTable& CredentialsTable();

// ExitCode of an exit code as do_exit receives it.
uint32_t ExitCodeOf(uint64_t code);

}  // namespace ProcessPerfWatcher
