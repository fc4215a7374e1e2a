#include "ProcessPerfWatcher.h"

#include <unistd.h>

#include <climits>
#include <map>
#include <string_view>
#include <unordered_map>

#include "CapabilityNames.h"
#include "Event.h"
#include "EventSources.h"
#include "EventTime.h"
#include "FdPerfWatcher.h"
#include "FdTracker.h"
#include "Log.h"
#include "Mutex.h"
#include "PerfProbeTables.h"
#include "PerfReturnPairing.h"
#include "PerfScratchEvents.h"
#include "ProcFile.h"
#include "TraceStatus.h"

namespace {

struct PerfThreadTable {
  PlainMutex lock;
  std::unordered_map<int32_t, std::set<int32_t>> threads;
};

PerfThreadTable& PerfLiveThreads() {
  static PerfThreadTable table;
  return table;
}

std::string ProcCwdOf(int32_t pid) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Offsets behind the probe address (8 bytes) of the records' fields.
constexpr uint64_t kProbeFieldsAt = 8;
constexpr uint64_t kArgumentChunkBytes = 800;

struct CredentialSlot {
  PlainMutex lock;
  ProcessPerfWatcher::CredentialLayout layout;
};

CredentialSlot& PerfCredentialSlot() {
  static CredentialSlot slot;
  return slot;
}

std::shared_ptr<PerfProcessEvent> PendingExecOf(int32_t tid) {
  std::shared_ptr<Event> event;
  ProcessPerfWatcher::ExecTable().Get(tid, event);
  return std::dynamic_pointer_cast<PerfProcessEvent>(event);
}

std::shared_ptr<Event> ParkExec(const RawRecord& record, uint32_t pid, int32_t dirFd) {
  const int32_t tid = record.Tid();
  auto event = std::make_shared<PerfProcessEvent>();
  event->SetOpcode(5);
  event->SetCommandLine("<unknown>");
  event->execDirFd = dirFd;
  const pid_t group = getpgid(static_cast<pid_t>(pid));
  if (group >= 1) event->SetGroupLeaderPid(static_cast<uint32_t>(group));
  ProcessPerfWatcher::ExecTable().Put(tid, event);
  return nullptr;
}

// Adds one argument piece: joined onto the last argument when the previous chunk cut it.
void AddArgumentPiece(TextList& args, PerfProcessEvent& exec, std::string_view piece) {
  if (exec.argPartial && !args.empty()) {
    args.back().append(piece);
  } else {
    args.emplace_back(piece);
  }
  exec.argPartial = false;
}

std::shared_ptr<Event> ReadArgumentChunk(const RawRecord& record, int chunk) {
  const uint64_t at = kProbeFieldsAt + (chunk == 0 ? 8 : 0);
  if (!EntryRecordFits(record, at + kArgumentChunkBytes)) return nullptr;
  const int32_t tid = record.Tid();
  const auto exec = PendingExecOf(tid);
  if (!exec) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return nullptr;
  }
  TextList args;
  if (chunk == 0) {
    uint64_t argc = 0;
    record.Field(kProbeFieldsAt, argc);
    exec->argsRemaining = argc;
    exec->argPartial = false;
  } else {
    if (exec->argsRemaining == 0) return nullptr;
    args = exec->GetArgs();
  }
  char bytes[kArgumentChunkBytes];
  record.ReadAt(static_cast<uint64_t>(record.firstFieldOffset) + at, bytes, sizeof(bytes));
  size_t start = 0;
  for (size_t i = 0; i < sizeof(bytes) && exec->argsRemaining > 0; ++i) {
    if (bytes[i] != '\0') continue;
    AddArgumentPiece(args, *exec, std::string_view(bytes + start, i - start));
    --exec->argsRemaining;
    start = i + 1;
  }
  if (exec->argsRemaining > 0) {
    AddArgumentPiece(args, *exec, std::string_view(bytes + start, sizeof(bytes) - start));
    exec->argPartial = true;
    if (chunk == 2) exec->SetCommandLineTruncated(true);
  }
  exec->SetArgs(std::move(args));
  return nullptr;
}

bool EmitWhenExecCompleted(int32_t, int32_t, uint32_t, std::shared_ptr<Event>& event) {
  const auto exec = std::dynamic_pointer_cast<PerfProcessEvent>(event);
  return exec && exec->execCompleted;
}

bool NeverEmit(int32_t, int32_t, uint32_t, std::shared_ptr<Event>&) { return false; }

template <class T>
T CredentialValue(const RawRecord& record, uint32_t offset) {
  T value{};
  record.Field(kProbeFieldsAt + offset, value);
  return value;
}

}  // namespace

namespace ProcessPerfWatcher {

PendingEventTable& ExitTable() {
  static PendingEventTable table("ProcessPerfWatcher");
  return table;
}

PendingEventTable& ExecTable() {
  static PendingEventTable table("ProcessPerfWatcher");
  return table;
}

PendingEventTable& CredentialsTable() {
  static PendingEventTable table("ProcessPerfWatcher");
  return table;
}

CredentialLayout ChooseCredentialLayout(int32_t uidOffset, int32_t capInheritableOffset,
                                        bool legacyLayout, bool oldCapabilitySet) {
  const bool shifted =
      (uidOffset == 8 && capInheritableOffset == (oldCapabilitySet ? 44 : 48)) ||
      (uidOffset == -1 && legacyLayout);
  CredentialLayout layout;
  if (shifted) {
    layout.ruid = 8;
    layout.rgid = 12;
    layout.euid = 24;
    layout.egid = 28;
    layout.permitted = oldCapabilitySet ? 52 : 56;
    layout.effective = oldCapabilitySet ? 60 : 64;
  }
  return layout;
}

void SetCredentialLayout(const CredentialLayout& layout) {
  CredentialSlot& slot = PerfCredentialSlot();
  ScopedLock held(slot.lock);
  slot.layout = layout;
}

void BindHandlers(ProbeTable& table) {
  static const std::map<std::string, PerfRecordHandler> kHandlers = {
      {"SYS_EXECVE_NAME", OnExecveEntry},
      {"sched_process_exec", OnExecTracepoint},
      {"START_THREAD_2", OnArgumentChunk2},
      {"START_THREAD_1", OnArgumentChunk1},
      {"START_THREAD_0", OnArgumentChunk0},
      {"SYS_EXECVE_RET", OnExecReturn},
      {"DO_EXIT", OnDoExit},
      {"COMMIT_CREDS", OnCommitCreds},
      {"PROC_ID_CONNECTOR", OnIdChange},
      {"COMMIT_CREDS_RET", OnCommitCredsReturn},
      {"SYS_SETSID_RET", OnSetsidReturn},
      {"PROC_SYS_UNSHARE_RET", OnUnshareReturn},
      {"SYS_CHDIR", OnChdirEntry},
      {"SYS_CHDIR_RET", OnChdirReturn},
      {"SYS_EXECVEAT_NAME", OnExecveatEntry},
      {"SYS_EXECVEAT_RET", OnExecReturn},
  };
  PerfProbeTables::BindByName(table, kHandlers);
}

void AddThread(int32_t pid, int32_t tid) {
  PerfThreadTable& t = PerfLiveThreads();
  ScopedLock held(t.lock);
  t.threads[pid].insert(tid);
}

bool HasThread(int32_t pid, int32_t tid) {
  PerfThreadTable& t = PerfLiveThreads();
  ScopedLock held(t.lock);
  const auto found = t.threads.find(pid);
  return found != t.threads.end() && found->second.count(tid) != 0;
}

std::shared_ptr<Event> OnForkRecord(int32_t pid, int32_t parentPid) {
  auto event = std::make_shared<ProcessEvent>(false);
  event->SetOpcode(9);
  event->SetParentPid(static_cast<uint32_t>(parentPid));
  event->SetTid(static_cast<uint32_t>(pid));
  FdTracker::InheritOnFork(parentPid, pid);
  return event;
}

std::shared_ptr<Event> OnExitRecord(int32_t tid) { return ExitTable().TakeEvent(tid); }

uint32_t ExitCodeOf(uint64_t code) {
  if ((code & 0x7f) == 0) {
    return static_cast<uint32_t>((code >> 8) & 0xff);
  }
  if ((code & 0x7f) == 0x7f) {
    return static_cast<uint32_t>(code);
  }
  return static_cast<uint32_t>(code & 0x7f);
}

std::shared_ptr<Event> OnExecveEntry(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, kProbeFieldsAt)) return nullptr;
  return ParkExec(record, pid, -100);
}

std::shared_ptr<Event> OnExecveatEntry(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, kProbeFieldsAt + 4)) return nullptr;
  int32_t dirFd = 0;
  record.Field(kProbeFieldsAt, dirFd);
  return ParkExec(record, pid, dirFd);
}

std::shared_ptr<Event> OnExecTracepoint(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, 4)) return nullptr;
  const int32_t tid = record.Tid();
  auto exec = PendingExecOf(tid);
  int32_t oldPid = 0;
  // An exec entered on another thread of the process: that thread now has the process's id,
  // and its return comes from it.
  if (!exec && record.Field(8, oldPid) && oldPid != tid) {
    std::shared_ptr<Event> moved = ExecTable().TakeEvent(oldPid);
    exec = std::dynamic_pointer_cast<PerfProcessEvent>(moved);
    if (exec) ExecTable().Put(tid, exec);
  }
  if (!exec) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return nullptr;
  }
  exec->execCompleted = true;
  std::string_view name;
  const auto process = static_cast<int32_t>(pid);
  const std::string path = ReadDynamicString(record, 0, name)
                               ? FdTracker::ResolvePath(process, exec->execDirFd, std::string(name))
                               : FdTracker::GetPath(process, exec->execDirFd);
  exec->SetProcessPath(FileSystemPath(path));
  return nullptr;
}

std::shared_ptr<Event> OnArgumentChunk0(const RawRecord& record, uint32_t) {
  return ReadArgumentChunk(record, 0);
}
std::shared_ptr<Event> OnArgumentChunk1(const RawRecord& record, uint32_t) {
  return ReadArgumentChunk(record, 1);
}
std::shared_ptr<Event> OnArgumentChunk2(const RawRecord& record, uint32_t) {
  return ReadArgumentChunk(record, 2);
}

std::shared_ptr<Event> OnExecReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(ExecTable(), EmitWhenExecCompleted, record, pid);
}

std::shared_ptr<Event> OnDoExit(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, kProbeFieldsAt + 8)) return nullptr;
  int32_t tid = 0;
  uint64_t code = 0;
  record.ThreadId(tid);
  record.Field(kProbeFieldsAt, code);
  {
    PerfThreadTable& t = PerfLiveThreads();
    ScopedLock held(t.lock);
    const auto found = t.threads.find(static_cast<int32_t>(pid));
    if (found != t.threads.end()) {
      found->second.erase(tid);
      if (!found->second.empty()) {
        // Another thread of the process lives on.
        return nullptr;
      }
      t.threads.erase(found);
    }
  }
  auto event = std::make_shared<ProcessEvent>(false);
  event->SetOpcode(2);
  event->SetExitCodeFull(static_cast<uint32_t>(code));
  event->SetExitCode(ExitCodeOf(code));
  ExitTable().Put(tid, event);
  return nullptr;
}

std::shared_ptr<Event> OnCommitCreds(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, 88)) return nullptr;
  CredentialLayout layout;
  {
    CredentialSlot& slot = PerfCredentialSlot();
    ScopedLock held(slot.lock);
    layout = slot.layout;
  }
  const int32_t tid = record.Tid();
  const auto ruid = CredentialValue<uint32_t>(record, layout.ruid);
  const auto rgid = CredentialValue<uint32_t>(record, layout.rgid);
  const auto euid = CredentialValue<uint32_t>(record, layout.euid);
  const auto egid = CredentialValue<uint32_t>(record, layout.egid);
  const auto permitted = CapabilitySet(CredentialValue<uint64_t>(record, layout.permitted));
  const auto effective = CapabilitySet(CredentialValue<uint64_t>(record, layout.effective));
  auto fill = [&](ProcessEvent& event) {
    event.SetRuid(ruid);
    event.SetRgid(rgid);
    event.SetEuid(euid);
    event.SetEgid(egid);
    event.SetCapPermitted(permitted);
    event.SetCapEffective(effective);
  };
  auto credentials = std::make_shared<ProcessEvent>(false);
  fill(*credentials);
  CredentialsTable().Put(tid, credentials);
  if (const auto exec = PendingExecOf(tid)) {
    fill(*exec);
  } else {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
  }
  return nullptr;
}

std::shared_ptr<Event> OnIdChange(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kProbeFieldsAt + 4)) return nullptr;
  const int32_t tid = record.Tid();
  std::shared_ptr<Event> pending;
  CredentialsTable().Get(tid, pending);
  if (!pending) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return nullptr;
  }
  int32_t which = 0;
  record.Field(kProbeFieldsAt, which);
  if (which != 4 && which != 64) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return nullptr;
  }
  auto event = std::make_shared<ProcessEvent>(false);
  event->SetRuid(pending->GetRuid());
  event->SetRgid(pending->GetRgid());
  event->SetEuid(pending->GetEuid());
  event->SetEgid(pending->GetEgid());
  event->SetOpcode(which == 4 ? 6 : 7);
  return event;
}

std::shared_ptr<Event> OnCommitCredsReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(CredentialsTable(), NeverEmit, record, pid);
}

std::shared_ptr<Event> OnSetsidReturn(const RawRecord& record, uint32_t pid) {
  if (!ReturnRecordFits(record) || ReadReturnValue(record) < 1) return nullptr;
  auto event = std::make_shared<ProcessEvent>(false);
  event->SetOpcode(8);
  event->SetSessionId(pid);
  return event;
}

std::shared_ptr<Event> OnUnshareReturn(const RawRecord& record, uint32_t pid) {
  if (!ReturnRecordFits(record) || ReadReturnValue(record) != 0) return nullptr;
  auto event = std::make_shared<ProcessEvent>(false);
  event->SetOpcode(11);
  event->SetPid(static_cast<int32_t>(pid));
  return event;
}

std::shared_ptr<Event> OnChdirEntry(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kProbeFieldsAt + 4)) return nullptr;
  std::string_view name;
  if (!ReadDynamicString(record, kProbeFieldsAt, name)) return nullptr;
  const int32_t tid = record.Tid();
  auto event = std::make_shared<PerfFileEvent>();
  event->rawPath = std::string(name);
  FdPerfWatcher::WorkingDirectoryTable().Put(tid, event);
  return nullptr;
}

std::shared_ptr<Event> OnChdirReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(FdPerfWatcher::WorkingDirectoryTable(), FdPerfWatcher::WorkingDirectoryChanged,
                          record, pid);
}

void CompleteEvent(Event& event, bool exitRecord) {
  auto& process = static_cast<ProcessEvent&>(event);
  const int32_t pid = event.GetPid();
  if (event.GetOpcode() == 9) {
    ProcFile::StatInfo stat;
    const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
    uint64_t ticks = 0;
    if (ProcFile::ParseStat(statPath.c_str(), stat) == StatusCode::Success &&
        EventTime::BootToTicks(stat.starttime * EventTime::ClockTickNs(), ticks)) {
      event.SetTimestamp(ticks);
    } else {
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    }
  }
  std::string cwd = FdTracker::GetPath(pid, -100);
  if (cwd.empty()) {
    cwd = ProcCwdOf(pid);
  }
  if (!cwd.empty()) {
    process.SetWorkingDirectory(FileSystemPath(cwd));
  }
  if (exitRecord) {
    FdTracker::DropOnExit(pid);
  }
}

void PruneDead(const std::unordered_set<int32_t>& live) {
  {
    PerfThreadTable& t = PerfLiveThreads();
    ScopedLock held(t.lock);
    for (auto it = t.threads.begin(); it != t.threads.end();) {
      it = live.count(it->first) != 0 ? std::next(it) : t.threads.erase(it);
    }
  }
  FdTracker::PruneDead(live);
}

void ClearOnStop() {
  {
    PerfThreadTable& t = PerfLiveThreads();
    ScopedLock held(t.lock);
    t.threads.clear();
  }
  ExecTable().Clear();
  CredentialsTable().Clear();
}

}  // namespace ProcessPerfWatcher
