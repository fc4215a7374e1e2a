#include "FieldAccess.h"

#include <memory>
#include <utility>

#include "NestedEvents.h"

namespace {

thread_local uint64_t holds = 0;

// Presence bits by field name, one enumeration per class part.
struct EventBit {
  enum : unsigned {
#define NV_FIELD(name, kind, bit, ...) name = bit,
#include "EventFields.inc"
#undef NV_FIELD
  };
};
struct ProcessBit {
  enum : unsigned {
#define NV_FIELD(name, kind, bit, ...) name = bit,
#include "ProcessEventFields.inc"
#undef NV_FIELD
  };
};
struct NetworkBit {
  enum : unsigned {
#define NV_FIELD(name, kind, bit, ...) name = bit,
#include "NetworkEventFields.inc"
#undef NV_FIELD
  };
};

}  // namespace

// A table row is X(source part, source field, target part, target field, mode); the part (E
// the Event part, P the process part) names the presence words the field's bit lives in.
// Modes: Copy sets the target when the source has the field; List does so and sets the
// target's count; Name also clears the target when the source lacks it; Always stores the
// empty value then; OrEmpty stores it only when the target lacks the field as well.
#define NV_WORDS_E(object) (object).presence_
#define NV_WORDS_P(object) (object).processPresence_
#define NV_BIT_E(name) EventBit::name
#define NV_BIT_P(name) ProcessBit::name

#define NV_ROW_DECLARE(SP, SF, TP, TF, MODE) \
  bool has_##TF = false;                     \
  decltype(source.SF) value_##TF{};
#define NV_ROW_GATHER(SP, SF, TP, TF, MODE)                             \
  has_##TF = PresenceTest(NV_WORDS_##SP(source), NV_BIT_##SP(SF));      \
  if (has_##TF) value_##TF = source.SF;
#define NV_ROW_STORE(SP, SF, TP, TF, MODE)                                        \
  if (has_##TF) {                                                                 \
    target.TF = static_cast<decltype(target.TF)>(std::move(value_##TF));          \
    PresenceSet(NV_WORDS_##TP(target), NV_BIT_##TP(TF));                          \
    NV_ROW_STORED_##MODE(TP, TF)                                                  \
  } else {                                                                        \
    NV_ROW_ABSENT_##MODE(TP, TF)                                                  \
  }
#define NV_ROW_STORED_Copy(TP, TF)
#define NV_ROW_STORED_Name(TP, TF)
#define NV_ROW_STORED_Always(TP, TF)
#define NV_ROW_STORED_OrEmpty(TP, TF)
#define NV_ROW_STORED_List(TP, TF)                             \
  target.TF##Count = static_cast<uint32_t>(target.TF.size()); \
  PresenceSet(NV_WORDS_##TP(target), NV_BIT_##TP(TF##Count));
#define NV_ROW_ABSENT_Copy(TP, TF)
#define NV_ROW_ABSENT_List(TP, TF)
#define NV_ROW_ABSENT_Name(TP, TF) PresenceClear(NV_WORDS_##TP(target), NV_BIT_##TP(TF));
#define NV_ROW_ABSENT_Always(TP, TF)  \
  target.TF = decltype(target.TF){}; \
  PresenceSet(NV_WORDS_##TP(target), NV_BIT_##TP(TF));
#define NV_ROW_ABSENT_OrEmpty(TP, TF)                        \
  if (!PresenceTest(NV_WORDS_##TP(target), NV_BIT_##TP(TF))) { \
    target.TF = decltype(target.TF){};                       \
    PresenceSet(NV_WORDS_##TP(target), NV_BIT_##TP(TF));     \
  }

// One read hold, one write hold, one dirty mark.
#define NV_APPLY_TABLE(ROWS)              \
  ROWS(NV_ROW_DECLARE)                    \
  {                                       \
    ReadLocked locked(source.FieldLock);  \
    ROWS(NV_ROW_GATHER)                   \
  }                                       \
  {                                       \
    WriteLocked locked(target.FieldLock); \
    ROWS(NV_ROW_STORE)                    \
  }                                       \
  holds += 2;                             \
  target.MarkDocumentDirty();

#define NV_LEADER_ROWS(X, K)                                        \
  X(E, Pid, P, K##Pid, Copy)                                        \
  X(E, UniquePid, E, K##UniquePid, Copy)                            \
  X(P, StartTime, P, K##StartTime, Copy)                            \
  X(P, Args, P, K##Args, List)                                      \
  X(E, ProcessPath, P, K##ProcessPath, Copy)                        \
  X(E, ProcessName, P, K##ProcessName, Copy)                        \
  X(P, WorkingDirectory, P, K##WorkingDirectory, Copy)              \
  X(P, TtyCharDeviceMajor, P, K##TtyCharDeviceMajor, Copy)          \
  X(P, TtyCharDeviceMinor, P, K##TtyCharDeviceMinor, Copy)          \
  X(P, Interactive, P, K##Interactive, Copy)                        \
  X(P, ProcessEffectiveUserId, P, K##EffectiveUserId, Copy)         \
  X(P, ProcessRealUserId, P, K##RealUserId, Copy)                   \
  X(P, ProcessEffectiveGroupId, P, K##EffectiveGroupId, Copy)       \
  X(P, ProcessRealGroupId, P, K##RealGroupId, Copy)                 \
  X(P, SupplementalGroups, P, K##SupplementalGroups, Copy)          \
  X(P, ProcessEffectiveUserName, P, K##EffectiveUserName, Name)     \
  X(P, ProcessRealUserName, P, K##RealUserName, Name)               \
  X(P, ProcessEffectiveGroupName, P, K##EffectiveGroupName, Name)   \
  X(P, ProcessRealGroupName, P, K##RealGroupName, Name)
#define NV_SESSION_LEADER_ROWS(X) NV_LEADER_ROWS(X, SessionLeader)
#define NV_GROUP_LEADER_ROWS(X) NV_LEADER_ROWS(X, GroupLeader)
#define NV_ENTRY_LEADER_ROWS(X) NV_LEADER_ROWS(X, EntryLeader)

#define NV_PARENT_ROWS(X)                                              \
  X(E, Pid, P, ParentPid, Copy)                                        \
  X(E, UniquePid, E, UniqueParentPid, Copy)                            \
  X(P, StartTime, P, ParentStartTime, Copy)                            \
  X(P, Args, P, ParentArgs, List)                                      \
  X(E, CommandLine, P, ParentCommandLine, Copy)                        \
  X(E, ProcessPath, P, ParentProcessPath, Copy)                        \
  X(E, ProcessName, P, ParentProcessName, Copy)                        \
  X(P, WorkingDirectory, P, ParentWorkingDirectory, Copy)              \
  X(P, TtyCharDeviceMajor, P, ParentTtyCharDeviceMajor, Copy)          \
  X(P, TtyCharDeviceMinor, P, ParentTtyCharDeviceMinor, Copy)          \
  X(P, Interactive, P, ParentInteractive, Copy)                        \
  X(P, ProcessEffectiveUserId, P, ParentEffectiveUserId, Copy)         \
  X(P, ProcessRealUserId, P, ParentRealUserId, Copy)                   \
  X(P, ProcessEffectiveGroupId, P, ParentEffectiveGroupId, Copy)       \
  X(P, ProcessRealGroupId, P, ParentRealGroupId, Copy)                 \
  X(P, SupplementalGroups, P, ParentSupplementalGroups, Copy)          \
  X(P, ProcessEffectiveUserName, P, ParentEffectiveUserName, Name)     \
  X(P, ProcessRealUserName, P, ParentRealUserName, Name)               \
  X(P, ProcessEffectiveGroupName, P, ParentEffectiveGroupName, Name)   \
  X(P, ProcessRealGroupName, P, ParentRealGroupName, Name)

#define NV_SCANNED_PARENT_ROWS(X)                                     \
  X(E, ProcessName, P, ParentProcessName, Copy)                       \
  X(E, CommandLine, P, ParentCommandLine, Copy)                       \
  X(E, CommandLineTruncated, P, ParentCommandLineTruncated, Copy)     \
  X(P, Args, P, ParentArgs, List)
#define NV_FORK_PARENT_ROWS(X) \
  NV_SCANNED_PARENT_ROWS(X)    \
  X(E, ProcessPath, P, ParentProcessPath, Copy)

#define NV_PARENT_GROUP_LEADER_ROWS(X)                           \
  X(E, Pid, P, ParentGroupLeaderPid, Copy)                       \
  X(E, UniquePid, E, ParentGroupLeaderUniquePid, Copy)           \
  X(P, StartTime, P, ParentGroupLeaderStartTime, Copy)
#define NV_ENTRY_LEADER_PARENT_ROWS(X)                           \
  X(E, Pid, P, EntryLeaderParentPid, Copy)                       \
  X(E, UniquePid, E, EntryLeaderParentUniquePid, Copy)           \
  X(P, StartTime, P, EntryLeaderParentStartTime, Copy)

#define NV_NETWORK_CONTEXT_ROWS(X)                                       \
  X(E, BehaviorSummaryNetworkIncoming, E, BehaviorSummaryNetworkIncoming, Copy) \
  X(E, BehaviorSummaryNetworkOutgoing, E, BehaviorSummaryNetworkOutgoing, Copy) \
  X(E, CommandLine, E, CommandLine, Copy)                                \
  X(E, CommandLineTruncated, E, CommandLineTruncated, Copy)              \
  X(E, DescendentOfDirectMatches, E, DescendentOfDirectMatches, Copy)    \
  X(E, DescendentOfInherited, E, DescendentOfInherited, Copy)            \
  X(E, Diagnostic, E, Diagnostic, Copy)                                  \
  X(E, EffectiveGroupName, E, EffectiveGroupName, Copy)                  \
  X(E, EffectiveUserName, E, EffectiveUserName, Copy)                    \
  X(E, Egid, E, Egid, Copy)                                              \
  X(E, EntryLeaderParentUniquePid, E, EntryLeaderParentUniquePid, Copy)  \
  X(E, EntryLeaderUniquePid, E, EntryLeaderUniquePid, Copy)              \
  X(E, Euid, E, Euid, Copy)                                              \
  X(E, EventId, E, EventId, Copy)                                        \
  X(E, GroupLeaderUniquePid, E, GroupLeaderUniquePid, Copy)              \
  X(E, HostOsName, E, HostOsName, Copy)                                  \
  X(E, HostOsType, E, HostOsType, Copy)                                  \
  X(E, ParentGroupLeaderUniquePid, E, ParentGroupLeaderUniquePid, Copy)  \
  X(E, Pid, E, Pid, Copy)                                                \
  X(E, ProcessAncestry, E, ProcessAncestry, Copy)                        \
  X(E, ProcessName, E, ProcessName, Copy)                                \
  X(E, ProcessPath, E, ProcessPath, Copy)                                \
  X(E, ProcessUptime, E, ProcessUptime, Copy)                            \
  X(E, RealGroupName, E, RealGroupName, Copy)                            \
  X(E, RealUserName, E, RealUserName, Copy)                              \
  X(E, Rgid, E, Rgid, Copy)                                              \
  X(E, Ruid, E, Ruid, Copy)                                              \
  X(E, SessionLeaderUniquePid, E, SessionLeaderUniquePid, Copy)          \
  X(E, UniqueParentPid, E, UniqueParentPid, Copy)                        \
  X(E, UniquePid, E, UniquePid, Copy)

#define NV_FILE_CONTEXT_ROWS(X)                                          \
  X(E, UniquePid, E, UniquePid, Always)                                  \
  X(E, UniqueParentPid, E, UniqueParentPid, Copy)                        \
  X(E, SessionLeaderUniquePid, E, SessionLeaderUniquePid, Copy)          \
  X(E, GroupLeaderUniquePid, E, GroupLeaderUniquePid, Copy)              \
  X(E, EntryLeaderUniquePid, E, EntryLeaderUniquePid, Copy)              \
  X(E, ParentGroupLeaderUniquePid, E, ParentGroupLeaderUniquePid, Copy)  \
  X(E, EntryLeaderParentUniquePid, E, EntryLeaderParentUniquePid, Copy)  \
  X(E, ProcessPath, E, ProcessPath, Copy)                                \
  X(E, ProcessName, E, ProcessName, Copy)                                \
  X(E, Ruid, E, Ruid, Copy)                                              \
  X(E, RealUserName, E, RealUserName, Copy)                              \
  X(E, Euid, E, Euid, Copy)                                              \
  X(E, EffectiveUserName, E, EffectiveUserName, Copy)                    \
  X(E, Rgid, E, Rgid, Copy)                                              \
  X(E, RealGroupName, E, RealGroupName, Copy)                            \
  X(E, Egid, E, Egid, Copy)                                              \
  X(E, EffectiveGroupName, E, EffectiveGroupName, Copy)

#define NV_ANCESTRY_ROWS(X)                                              \
  X(E, DescendentOfDirectMatches, E, DescendentOfDirectMatches, Copy)    \
  X(E, DescendentOfInherited, E, DescendentOfInherited, Copy)            \
  X(E, ProcessAncestry, E, ProcessAncestry, OrEmpty)

// The same-as-process flag is decided in the write hold, from the leader's entity id gathered
// in the read hold and the target's own.
#define NV_APPLY_LEADER_TABLE(ROWS, K)                                          \
  ROWS(NV_ROW_DECLARE)                                                          \
  {                                                                             \
    ReadLocked locked(source.FieldLock);                                        \
    ROWS(NV_ROW_GATHER)                                                         \
  }                                                                             \
  {                                                                             \
    WriteLocked locked(target.FieldLock);                                       \
    target.K##SameAsProcess = has_##K##UniquePid &&                             \
                              PresenceTest(target.presence_, EventBit::UniquePid) && \
                              target.UniquePid == value_##K##UniquePid;         \
    PresenceSet(target.processPresence_, ProcessBit::K##SameAsProcess);         \
    ROWS(NV_ROW_STORE)                                                          \
  }                                                                             \
  holds += 2;                                                                   \
  target.MarkDocumentDirty();

void FieldAccess::CopyLeader(ProcessEvent& target, const ProcessEvent& source, LeaderKind kind) {
  switch (kind) {
    case LeaderKind::Session: {
      NV_APPLY_LEADER_TABLE(NV_SESSION_LEADER_ROWS, SessionLeader)
      break;
    }
    case LeaderKind::Group: {
      NV_APPLY_LEADER_TABLE(NV_GROUP_LEADER_ROWS, GroupLeader)
      break;
    }
    case LeaderKind::Entry: {
      NV_APPLY_LEADER_TABLE(NV_ENTRY_LEADER_ROWS, EntryLeader)
      break;
    }
  }
}

#define NV_ROW_CLEAR(SP, SF, TP, TF, MODE)             \
  PresenceClear(NV_WORDS_##TP(target), NV_BIT_##TP(TF)); \
  NV_ROW_CLEARED_##MODE(TP, TF)
#define NV_ROW_CLEARED_Copy(TP, TF)
#define NV_ROW_CLEARED_Name(TP, TF)
#define NV_ROW_CLEARED_List(TP, TF) \
  target.TF.clear();                \
  target.TF##Count = 0;             \
  PresenceClear(NV_WORDS_##TP(target), NV_BIT_##TP(TF##Count));

void FieldAccess::ClearGroupLeader(ProcessEvent& target) {
  {
    WriteLocked locked(target.FieldLock);
    NV_GROUP_LEADER_ROWS(NV_ROW_CLEAR)
    PresenceClear(target.processPresence_, ProcessBit::GroupLeaderSameAsProcess);
  }
  ++holds;
  target.MarkDocumentDirty();
}

#define NV_PARENT_FACTS(X) \
  X(E, UniquePid, E, FactUniquePid, Copy) \
  X(P, GroupLeaderPid, P, FactGroupLeaderPid, Copy)
#define NV_FACT_DECLARE(SP, SF, TP, TF, MODE) NV_ROW_DECLARE(SP, SF, TP, TF, MODE)
#define NV_FACT_GATHER(SP, SF, TP, TF, MODE) NV_ROW_GATHER(SP, SF, TP, TF, MODE)

// The parent tables plus the facts, gathered in the same read hold.
#define NV_APPLY_PARENT_TABLE(ROWS)                  \
  ROWS(NV_ROW_DECLARE)                               \
  NV_PARENT_FACTS(NV_FACT_DECLARE)                   \
  {                                                  \
    ReadLocked locked(source.FieldLock);             \
    ROWS(NV_ROW_GATHER)                              \
    NV_PARENT_FACTS(NV_FACT_GATHER)                  \
  }                                                  \
  {                                                  \
    WriteLocked locked(target.FieldLock);            \
    ROWS(NV_ROW_STORE)                               \
  }                                                  \
  holds += 2;                                        \
  target.MarkDocumentDirty();                        \
  facts.hasUniquePid = has_FactUniquePid;            \
  facts.uniquePid = std::move(value_FactUniquePid);  \
  facts.hasGroupLeaderPid = has_FactGroupLeaderPid;  \
  facts.groupLeaderPid = value_FactGroupLeaderPid;

void FieldAccess::CopyParent(ProcessEvent& target, const ProcessEvent& source,
                             ParentFacts& facts) {
  NV_APPLY_PARENT_TABLE(NV_PARENT_ROWS)
}

void FieldAccess::CopyForkParent(ProcessEvent& target, const ProcessEvent& source, bool withPath,
                                 ParentFacts& facts) {
  if (withPath) {
    NV_APPLY_PARENT_TABLE(NV_FORK_PARENT_ROWS)
  } else {
    NV_APPLY_PARENT_TABLE(NV_SCANNED_PARENT_ROWS)
  }
}

void FieldAccess::CopyParentGroupLeader(ProcessEvent& target, const ProcessEvent& source) {
  NV_APPLY_TABLE(NV_PARENT_GROUP_LEADER_ROWS)
}

void FieldAccess::CopyEntryLeaderParent(ProcessEvent& target, const ProcessEvent& source) {
  NV_APPLY_TABLE(NV_ENTRY_LEADER_PARENT_ROWS)
}

void FieldAccess::CopyProcessContext(NetworkEvent& target, const ProcessEvent& source) {
  NV_APPLY_TABLE(NV_NETWORK_CONTEXT_ROWS)
}

void FieldAccess::CopyProcessContext(FileEvent& target, const ProcessEvent& source) {
  NV_APPLY_TABLE(NV_FILE_CONTEXT_ROWS)
}

void FieldAccess::CopyAncestry(Event& target, const Event& source) {
  NV_APPLY_TABLE(NV_ANCESTRY_ROWS)
}

void FieldAccess::ClearTerminalOutput(ProcessEvent& event) {
  {
    WriteLocked locked(event.FieldLock);
    for (unsigned bit : {ProcessBit::IoType, ProcessBit::IoData, ProcessBit::IoBytesCaptured,
                         ProcessBit::TtyWinsizeRows, ProcessBit::TtyWinsizeColumns,
                         ProcessBit::IoBytesSkipped, ProcessBit::IoBytesSkippedMeta,
                         ProcessBit::IoMaxBytesPerProcessExceeded})
      PresenceClear(event.processPresence_, bit);
    event.IoBytesSkippedMeta.clear();
  }
  ++holds;
  event.MarkDocumentDirty();
}

bool FieldAccess::MayUninstallAgent(const Event& event) {
  if (event.GetEventType() != EventType::Process) return false;
  ReadLocked locked(event.FieldLock);
  return PresenceTest(event.presence_, EventBit::ProcessPath) &&
         PresenceTest(event.presence_, EventBit::CommandLine) &&
         event.CommandLine.find("uninstall") != std::string::npos;
}

bool FieldAccess::TakePerformanceEntry(Event& event, MonitorFacts& facts) {
  {
    WriteLocked locked(event.FieldLock);
    if (!PresenceTest(event.presence_, EventBit::PerformanceEntry)) return false;
    facts.monitor = std::move(event.PerformanceEntry);
    event.PerformanceEntry.reset();
    PresenceClear(event.presence_, EventBit::PerformanceEntry);
    facts.named = true;
    if (PresenceTest(event.presence_, EventBit::ProcessPath))
      facts.name = event.ProcessPath.Text();
    else if (PresenceTest(event.presence_, EventBit::ProcessName))
      facts.name = event.ProcessName;
    else
      facts.named = false;
    facts.hasPid = PresenceTest(event.presence_, EventBit::Pid);
    facts.pid = event.Pid;
  }
  ++holds;
  event.MarkDocumentDirty();
  return true;
}

// The whole-event copy: the copy rule of each inventory row decides. The values pass through a
// per-thread staging event whose members are swapped into the target, so a steady stream of
// copies reuses the staging event's storage instead of allocating.
#define NV_BULK_GATHER_Copy(part, words, name, bit) \
  if (PresenceTest(words, bit)) staging.name = source.name;
#define NV_BULK_GATHER_Count NV_BULK_GATHER_Copy
#define NV_BULK_GATHER_Entries NV_BULK_GATHER_Copy
#define NV_BULK_GATHER_Skip(part, words, name, bit)
#define NV_BULK_STORE_Copy(part, words, name, bit) \
  if (PresenceTest(words, bit)) {                  \
    std::swap(target.name, staging.name);          \
    PresenceSet(part(target), bit);                \
  }
#define NV_BULK_STORE_Entries NV_BULK_STORE_Copy
#define NV_BULK_STORE_Count(part, words, name, bit)                   \
  if (PresenceTest(words, bit)) {                                     \
    std::swap(target.name, staging.name);                             \
    PresenceSet(part(target), bit);                                   \
    target.name##Count = static_cast<uint32_t>(target.name.size());  \
    PresenceSet(part(target), (bit) + 1);                             \
  }
#define NV_BULK_STORE_Skip(part, words, name, bit)

#define NV_WORDS_N(object) (object).networkPresence_

// Made on a thread's first use: an event in place would sit in the static TLS of each of the
// agent's threads, and only the few that merge events ever use it.
template <class Class>
Class& Staging() {
  thread_local std::unique_ptr<Class> staging;
  if (!staging) staging = std::make_unique<Class>(false);
  return *staging;
}

void FieldAccess::GatherPart(Event& staging, const Event& source, const uint64_t* eventWords) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_BULK_GATHER_##copy(NV_WORDS_E, eventWords, name, bit)
#include "EventFields.inc"
#undef NV_FIELD
}

void FieldAccess::StorePart(Event& target, Event& staging, const uint64_t* eventWords) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_BULK_STORE_##copy(NV_WORDS_E, eventWords, name, bit)
#include "EventFields.inc"
#undef NV_FIELD
}

void FieldAccess::GatherPart(ProcessEvent& staging, const ProcessEvent& source,
                             const uint64_t* processWords) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_BULK_GATHER_##copy(NV_WORDS_P, processWords, name, bit)
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

void FieldAccess::StorePart(ProcessEvent& target, ProcessEvent& staging,
                            const uint64_t* processWords) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_BULK_STORE_##copy(NV_WORDS_P, processWords, name, bit)
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

void FieldAccess::GatherPart(NetworkEvent& staging, const NetworkEvent& source,
                             const uint64_t* networkWords) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_BULK_GATHER_##copy(NV_WORDS_N, networkWords, name, bit)
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

void FieldAccess::StorePart(NetworkEvent& target, NetworkEvent& staging,
                            const uint64_t* networkWords) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_BULK_STORE_##copy(NV_WORDS_N, networkWords, name, bit)
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

// The Event part and the class's own part, whose presence words are own.
template <class Class, size_t N>
void FieldAccess::CopyBulk(Class& target, const Class& source, uint64_t (Class::*own)[N]) {
  if (&target == &source) return;
  Class& staging = Staging<Class>();
  uint64_t eventWords[1];
  uint64_t ownWords[N];
  {
    ReadLocked locked(source.FieldLock);
    eventWords[0] = source.presence_[0];
    for (size_t i = 0; i < N; ++i) ownWords[i] = (source.*own)[i];
    GatherPart(static_cast<Event&>(staging), source, eventWords);
    GatherPart(staging, source, ownWords);
  }
  {
    WriteLocked locked(target.FieldLock);
    StorePart(static_cast<Event&>(target), staging, eventWords);
    StorePart(target, staging, ownWords);
  }
  holds += 2;
  target.MarkDocumentDirty();
}

void FieldAccess::CopyAssigned(ProcessEvent& target, const ProcessEvent& source) {
  CopyBulk(target, source, &ProcessEvent::processPresence_);
}

void FieldAccess::CopyAssigned(NetworkEvent& target, const NetworkEvent& source) {
  CopyBulk(target, source, &NetworkEvent::networkPresence_);
}

// The merge of the aggregators: the merge rule of each row decides, the copy rule what follows
// a set (a list's count), in the same two holds through the same staging event.
#define NV_MERGE_GATHER_Copy(words, name, bit) \
  if (PresenceTest(words, bit)) staging.name = source.name;
#define NV_MERGE_GATHER_Append NV_MERGE_GATHER_Copy
#define NV_MERGE_GATHER_Share NV_MERGE_GATHER_Copy
#define NV_MERGE_GATHER_Count NV_MERGE_GATHER_Copy
#define NV_MERGE_GATHER_CountOf NV_MERGE_GATHER_Copy
#define NV_MERGE_GATHER_Entries NV_MERGE_GATHER_Copy
#define NV_MERGE_GATHER_Skip(words, name, bit)
#define NV_MERGE_AFTER_Copy(part, name, bit)
#define NV_MERGE_AFTER_Skip(part, name, bit)
#define NV_MERGE_AFTER_Entries(part, name, bit)
#define NV_MERGE_AFTER_Count(part, name, bit)                     \
  target.name##Count = static_cast<uint32_t>(target.name.size()); \
  PresenceSet(part(target), (bit) + 1);
#define NV_MERGE_STORE_Copy(part, words, name, bit, copy) \
  if (PresenceTest(words, bit)) {                         \
    std::swap(target.name, staging.name);                 \
    PresenceSet(part(target), bit);                       \
    NV_MERGE_AFTER_##copy(part, name, bit)                \
    stored = true;                                        \
  }
#define NV_MERGE_STORE_Count NV_MERGE_STORE_Copy
#define NV_MERGE_STORE_Entries NV_MERGE_STORE_Copy
// Shared objects are moved, not swapped: the staging event keeps no reference to them.
#define NV_MERGE_STORE_Share(part, words, name, bit, copy) \
  if (PresenceTest(words, bit)) {                          \
    target.name = std::move(staging.name);                 \
    PresenceSet(part(target), bit);                        \
    NV_MERGE_AFTER_##copy(part, name, bit)                 \
    stored = true;                                         \
  }
#define NV_MERGE_STORE_Append(part, words, name, bit, copy)                           \
  if (PresenceTest(words, bit)) {                                                     \
    if (PresenceTest(part(target), bit))                                              \
      target.name.insert(target.name.end(), std::make_move_iterator(staging.name.begin()), \
                         std::make_move_iterator(staging.name.end()));                \
    else                                                                              \
      std::swap(target.name, staging.name);                                           \
    PresenceSet(part(target), bit);                                                   \
    NV_MERGE_AFTER_##copy(part, name, bit)                                            \
    stored = true;                                                                    \
  }
// A count whose list the source lacks stays the target's when the target has that list.
#define NV_MERGE_STORE_CountOf(part, words, name, bit, copy)                              \
  if (PresenceTest(words, bit) &&                                                         \
      (PresenceTest(words, (bit)-1) || !PresenceTest(part(target), (bit)-1))) {           \
    target.name = staging.name;                                                           \
    PresenceSet(part(target), bit);                                                       \
    NV_MERGE_AFTER_##copy(part, name, bit)                                                \
    stored = true;                                                                        \
  }
#define NV_MERGE_STORE_Skip(part, words, name, bit, copy)

void FieldAccess::MergeGatherPart(Event& staging, const Event& source, const uint64_t* words) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) NV_MERGE_GATHER_##merge(words, name, bit)
#include "EventFields.inc"
#undef NV_FIELD
}

bool FieldAccess::MergeStorePart(Event& target, Event& staging, const uint64_t* words) {
  bool stored = false;
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_MERGE_STORE_##merge(NV_WORDS_E, words, name, bit, copy)
#include "EventFields.inc"
#undef NV_FIELD
  return stored;
}

void FieldAccess::MergeGatherPart(ProcessEvent& staging, const ProcessEvent& source,
                                  const uint64_t* words) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) NV_MERGE_GATHER_##merge(words, name, bit)
#include "ProcessEventFields.inc"
#undef NV_FIELD
}

bool FieldAccess::MergeStorePart(ProcessEvent& target, ProcessEvent& staging,
                                 const uint64_t* words) {
  bool stored = false;
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_MERGE_STORE_##merge(NV_WORDS_P, words, name, bit, copy)
#include "ProcessEventFields.inc"
#undef NV_FIELD
  return stored;
}

void FieldAccess::MergeGatherPart(NetworkEvent& staging, const NetworkEvent& source,
                                  const uint64_t* words) {
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) NV_MERGE_GATHER_##merge(words, name, bit)
#include "NetworkEventFields.inc"
#undef NV_FIELD
}

bool FieldAccess::MergeStorePart(NetworkEvent& target, NetworkEvent& staging,
                                 const uint64_t* words) {
  bool stored = false;
#define NV_FIELD(name, kind, bit, keyed, merge, copy, ...) \
  NV_MERGE_STORE_##merge(NV_WORDS_N, words, name, bit, copy)
#include "NetworkEventFields.inc"
#undef NV_FIELD
  return stored;
}

// Unlike a copy, a merge of an event into itself is not skipped: its appended lists double.
template <class Class, size_t N>
void FieldAccess::MergeBulk(Class& target, const Class& source, uint64_t (Class::*own)[N]) {
  Class& staging = Staging<Class>();
  uint64_t eventWords[1];
  uint64_t ownWords[N];
  {
    ReadLocked locked(source.FieldLock);
    eventWords[0] = source.presence_[0];
    for (size_t i = 0; i < N; ++i) ownWords[i] = (source.*own)[i];
    MergeGatherPart(static_cast<Event&>(staging), source, eventWords);
    MergeGatherPart(staging, source, ownWords);
  }
  bool stored = false;
  {
    WriteLocked locked(target.FieldLock);
    stored = MergeStorePart(static_cast<Event&>(target), staging, eventWords);
    stored = MergeStorePart(target, staging, ownWords) || stored;
  }
  holds += 2;
  if (stored) target.MarkDocumentDirty();
}

void FieldAccess::MergeAssigned(ProcessEvent& target, const ProcessEvent& source) {
  MergeBulk(target, source, &ProcessEvent::processPresence_);
}

void FieldAccess::MergeAssigned(NetworkEvent& target, const NetworkEvent& source) {
  MergeBulk(target, source, &NetworkEvent::networkPresence_);
}

uint64_t FieldAccess::HoldsOnThisThread() { return holds; }
