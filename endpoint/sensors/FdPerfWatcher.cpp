#include "FdPerfWatcher.h"

#include <map>
#include <string>
#include <string_view>

#include "Environment.h"
#include "EventSources.h"
#include "FdTracker.h"
#include "GenericUtils.h"
#include "PerfProbeTables.h"
#include "PerfReturnPairing.h"
#include "PerfScratchEvents.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kFdFieldsAt = 8;  // behind the probe address
constexpr uint32_t kCloneNewNs = 0x00020000;
constexpr uint32_t kFcntlDupFd = 0;
constexpr uint32_t kFcntlDupFdCloexec = 1030;

PerfFileEvent* FdScratchOf(const std::shared_ptr<Event>& event) {
  return dynamic_cast<PerfFileEvent*>(event.get());
}

// Parks a file event carrying the descriptor field of the record.
std::shared_ptr<Event> FdParkDescriptor(const RawRecord& record, PendingEventTable& table) {
  auto event = std::make_shared<PerfFileEvent>();
  uint32_t fd = 0;
  record.Field(kFdFieldsAt, fd);
  event->fd = static_cast<int32_t>(fd);
  table.Put(record.Tid(), event);
  return nullptr;
}

bool FdOpenReturned(int32_t returnValue, int32_t, uint32_t pid, std::shared_ptr<Event>& event) {
  PerfFileEvent* open = FdScratchOf(event);
  if (returnValue < 0 || open == nullptr) return false;
  const auto process = static_cast<int32_t>(pid);
  FdTracker::TrackPath(process, returnValue, open->dirFd, open->rawPath, Environment::IsInKubernetes());
  if (!open->created) return false;
  const std::string path = FdTracker::GetPath(process, returnValue);
  open->SetOpcode(0);
  if (!path.empty()) open->SetFilePath(FileSystemPath(path));
  std::filesystem::path name;
  if (GenericUtils::GetFileName(open->rawPath, name) == StatusCode::Success && !name.empty()) {
    open->SetFileName(name.string());
  }
  return true;
}

bool FdDuplicated(int32_t returnValue, int32_t, uint32_t pid, std::shared_ptr<Event>& event) {
  const PerfFileEvent* dup = FdScratchOf(event);
  if (returnValue >= 0 && dup != nullptr) {
    FdTracker::DuplicateFd(static_cast<int32_t>(pid), dup->fd, returnValue);
  }
  return false;
}

bool FdRootChanged(int32_t returnValue, int32_t, uint32_t pid, std::shared_ptr<Event>& event) {
  const PerfFileEvent* change = FdScratchOf(event);
  if (returnValue == 0 && change != nullptr) {
    FdTracker::ApplyPivotRoot(static_cast<int32_t>(pid), change->rawPath, Environment::IsInKubernetes());
  }
  return false;
}

bool FdMountNamespaceStarted(int32_t returnValue, int32_t, uint32_t pid, std::shared_ptr<Event>&) {
  if (returnValue == 0) FdTracker::StartMountNamespace(static_cast<int32_t>(pid));
  return false;
}

}  // namespace

namespace FdPerfWatcher {

PendingEventTable& OpenTable() {
  static PendingEventTable table("FdPerfWatcher");
  return table;
}
PendingEventTable& WorkingDirectoryTable() {
  static PendingEventTable table("FdPerfWatcher");
  return table;
}
PendingEventTable& DuplicateTable() {
  static PendingEventTable table("FdPerfWatcher");
  return table;
}
PendingEventTable& RootChangeTable() {
  static PendingEventTable table("FdPerfWatcher");
  return table;
}
PendingEventTable& UnshareTable() {
  static PendingEventTable table("FdPerfWatcher");
  return table;
}

void BindHandlers(ProbeTable& table) {
  static const std::map<std::string, PerfRecordHandler> kHandlers = {
      {"DO_SYS_OPEN", OnOpenEntry},         {"DO_SYS_OPEN_RET", OnOpenReturn},
      {"DO_SYS_OPENAT2", OnOpenEntry},      {"DO_SYS_OPENAT2_RET", OnOpenReturn},
      {"SYS_FCHDIR", OnFchdirEntry},        {"SYS_FCHDIR_RET", OnFchdirReturn},
      {"SYS_DUP", OnDupEntry},              {"SYS_DUP_RET", OnDupReturn},
      {"SYS_DUP2", OnDupEntry},             {"SYS_DUP2_RET", OnDupReturn},
      {"SYS_DUP3", OnDupEntry},             {"SYS_DUP3_RET", OnDupReturn},
      {"SYS_FCNTL", OnFcntlEntry},          {"SYS_FCNTL_RET", OnDupReturn},
      {"SYS_PIVOT_ROOT", OnPivotRootEntry}, {"SYS_PIVOT_ROOT_RET", OnPivotRootReturn},
      {"SYS_UNSHARE", OnUnshareEntry},      {"SYS_UNSHARE_RET", OnUnshareReturn},
  };
  PerfProbeTables::BindByName(table, kHandlers);
}

void ClearOnStop() {
  OpenTable().Clear();
  WorkingDirectoryTable().Clear();
  DuplicateTable().Clear();
  EventSources::Instance().descriptors.Clear();
}

bool WorkingDirectoryChanged(int32_t returnValue, int32_t, uint32_t pid,
                             std::shared_ptr<Event>& event) {
  const PerfFileEvent* change = FdScratchOf(event);
  if (returnValue != 0 || change == nullptr) return false;
  const auto process = static_cast<int32_t>(pid);
  if (!change->rawPath.empty()) {
    FdTracker::TrackPath(process, -100, -100, change->rawPath, Environment::IsInKubernetes());
  } else {
    FdTracker::DuplicateFd(process, change->fd, -100);
  }
  return false;
}

std::shared_ptr<Event> OnOpenEntry(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kFdFieldsAt + 8)) return nullptr;
  std::string_view name;
  if (!ReadDynamicString(record, kFdFieldsAt + 4, name)) return nullptr;
  auto event = std::make_shared<PerfFileEvent>();
  record.Field(kFdFieldsAt, event->dirFd);
  event->rawPath = std::string(name);
  OpenTable().Put(record.Tid(), event);
  return nullptr;
}

std::shared_ptr<Event> OnOpenReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(OpenTable(), FdOpenReturned, record, pid);
}

std::shared_ptr<Event> OnFchdirEntry(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kFdFieldsAt + 4)) return nullptr;
  return FdParkDescriptor(record, WorkingDirectoryTable());
}

std::shared_ptr<Event> OnFchdirReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(WorkingDirectoryTable(), WorkingDirectoryChanged, record, pid);
}

std::shared_ptr<Event> OnDupEntry(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kFdFieldsAt + 4)) return nullptr;
  return FdParkDescriptor(record, DuplicateTable());
}

std::shared_ptr<Event> OnFcntlEntry(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kFdFieldsAt + 8)) return nullptr;
  uint32_t command = 0;
  record.Field(kFdFieldsAt + 4, command);
  if (command != kFcntlDupFd && command != kFcntlDupFdCloexec) return nullptr;
  return FdParkDescriptor(record, DuplicateTable());
}

std::shared_ptr<Event> OnDupReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(DuplicateTable(), FdDuplicated, record, pid);
}

std::shared_ptr<Event> OnPivotRootEntry(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kFdFieldsAt + 4)) return nullptr;
  std::string_view root;
  if (!ReadDynamicString(record, kFdFieldsAt, root)) return nullptr;
  auto event = std::make_shared<PerfFileEvent>();
  event->rawPath = std::string(root);
  RootChangeTable().Put(record.Tid(), event);
  return nullptr;
}

std::shared_ptr<Event> OnPivotRootReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(RootChangeTable(), FdRootChanged, record, pid);
}

std::shared_ptr<Event> OnUnshareEntry(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kFdFieldsAt + 8)) return nullptr;
  uint64_t flags = 0;
  record.Field(kFdFieldsAt, flags);
  if ((flags & kCloneNewNs) == 0) return nullptr;
  UnshareTable().Put(record.Tid(), std::make_shared<PerfFileEvent>());
  return nullptr;
}

std::shared_ptr<Event> OnUnshareReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(UnshareTable(), FdMountNamespaceStarted, record, pid);
}

}  // namespace FdPerfWatcher
