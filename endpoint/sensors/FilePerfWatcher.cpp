#include "FilePerfWatcher.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "Event.h"
#include "FdPerfWatcher.h"
#include "FdTracker.h"
#include "GenericUtils.h"
#include "PerfProbeTables.h"
#include "PerfReturnPairing.h"
#include "PerfScratchEvents.h"

namespace {

constexpr uint64_t kFileFieldsAt = 8;  // behind the probe address

bool FileNameOf(const std::string& path, std::string& name) {
  std::filesystem::path part;
  if (GenericUtils::GetFileName(path, part) != StatusCode::Success || part.empty()) return false;
  name = part.string();
  return true;
}

void ParkRename(const RawRecord& record, uint32_t pid, int32_t oldDirFd, std::string_view oldName,
                int32_t newDirFd, std::string_view newName) {
  const auto process = static_cast<int32_t>(pid);
  auto event = std::make_shared<FileEvent>(false);
  event->SetOpcode(3);
  std::string name;
  if (FileNameOf(std::string(newName), name)) event->SetFileName(name);
  const std::string path = FdTracker::ResolvePath(process, newDirFd, std::string(newName));
  if (!path.empty()) event->SetFilePath(FileSystemPath(path));
  const std::string oldPath = FdTracker::ResolvePath(process, oldDirFd, std::string(oldName));
  if (!oldPath.empty()) {
    event->SetOldFilePath(FileSystemPath(oldPath));
    if (FileNameOf(oldPath, name)) event->SetOldFileName(name);
  }
  FilePerfWatcher::RenameTable().Put(record.Tid(), event);
}

void ParkDeletion(const RawRecord& record, uint32_t pid, int32_t dirFd, std::string_view target) {
  auto event = std::make_shared<FileEvent>(false);
  event->SetOpcode(2);
  std::string name;
  if (FileNameOf(std::string(target), name)) event->SetFileName(name);
  const std::string path = FdTracker::ResolvePath(static_cast<int32_t>(pid), dirFd, std::string(target));
  if (!path.empty()) event->SetFilePath(FileSystemPath(path));
  FilePerfWatcher::DeleteTable().Put(record.Tid(), event);
}

}  // namespace

namespace FilePerfWatcher {

PendingEventTable& RenameTable() {
  static PendingEventTable table("FilePerfWatcher");
  return table;
}
PendingEventTable& DeleteTable() {
  static PendingEventTable table("FilePerfWatcher");
  return table;
}

void BindHandlers(ProbeTable& table) {
  static const std::map<std::string, PerfRecordHandler> kHandlers = {
      {"RENAMEAT", OnRenameatEntry},    {"RENAMEAT_RET", OnRenameReturn},
      {"RENAME", OnRenameEntry},        {"RENAME_RET", OnRenameReturn},
      {"FSNOTIFY", OnCreationNotify},   {"SYS_UNLINK", OnUnlinkEntry},
      {"SYS_UNLINK_RET", OnDeleteReturn}, {"SYS_UNLINKAT", OnUnlinkatEntry},
      {"SYS_UNLINKAT_RET", OnDeleteReturn}, {"SYS_RMDIR", OnUnlinkEntry},
      {"SYS_RMDIR_RET", OnDeleteReturn},
  };
  PerfProbeTables::BindByName(table, kHandlers);
}

void ClearOnStop() {
  RenameTable().Clear();
  DeleteTable().Clear();
  FdPerfWatcher::OpenTable().Clear();
}

std::shared_ptr<Event> OnRenameatEntry(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, kFileFieldsAt + 16)) return nullptr;
  int32_t oldDirFd = 0;
  int32_t newDirFd = 0;
  std::string_view oldName;
  std::string_view newName;
  record.Field(kFileFieldsAt, oldDirFd);
  record.Field(kFileFieldsAt + 8, newDirFd);
  if (!ReadDynamicString(record, kFileFieldsAt + 4, oldName) ||
      !ReadDynamicString(record, kFileFieldsAt + 12, newName)) {
    return nullptr;
  }
  ParkRename(record, pid, oldDirFd, oldName, newDirFd, newName);
  return nullptr;
}

std::shared_ptr<Event> OnRenameEntry(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, kFileFieldsAt + 8)) return nullptr;
  std::string_view oldName;
  std::string_view newName;
  if (!ReadDynamicString(record, kFileFieldsAt, oldName) ||
      !ReadDynamicString(record, kFileFieldsAt + 4, newName)) {
    return nullptr;
  }
  ParkRename(record, pid, -100, oldName, -100, newName);
  return nullptr;
}

std::shared_ptr<Event> OnRenameReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(RenameTable(), SucceededWithZero, record, pid);
}

std::shared_ptr<Event> OnCreationNotify(const RawRecord& record, uint32_t) {
  if (!EntryRecordFits(record, kFileFieldsAt + 8)) return nullptr;
  std::shared_ptr<Event> open;
  FdPerfWatcher::OpenTable().Get(record.Tid(), open);
  if (auto* pending = dynamic_cast<PerfFileEvent*>(open.get())) pending->created = true;
  return nullptr;
}

std::shared_ptr<Event> OnUnlinkEntry(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, kFileFieldsAt + 4)) return nullptr;
  std::string_view target;
  if (ReadDynamicString(record, kFileFieldsAt, target)) ParkDeletion(record, pid, -100, target);
  return nullptr;
}

std::shared_ptr<Event> OnUnlinkatEntry(const RawRecord& record, uint32_t pid) {
  if (!EntryRecordFits(record, kFileFieldsAt + 12)) return nullptr;
  int32_t dirFd = 0;
  record.Field(kFileFieldsAt, dirFd);
  std::string_view target;
  if (ReadDynamicString(record, kFileFieldsAt + 4, target)) ParkDeletion(record, pid, dirFd, target);
  return nullptr;
}

std::shared_ptr<Event> OnDeleteReturn(const RawRecord& record, uint32_t pid) {
  return CompleteOnReturn(DeleteTable(), SucceededWithZero, record, pid);
}

}  // namespace FilePerfWatcher
