#include "FileScoreEvent.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "File.h"
#include "FileScoreShared.h"
#include "Log.h"
#include "StartupTables.h"
#include "SystemStatus.h"
#include "Trust.h"
#include "Value.h"

namespace {

constexpr uint64_t kScoredReadLimit = uint64_t{1} << 30;
constexpr size_t kOwnerLookupFallbackSize = 16384;

}  // namespace

FileScoreEvent::FileScoreEvent(std::string path, int64_t pid, std::string action,
                               std::shared_ptr<FileObject> fileObject,
                               std::shared_ptr<EventPerformanceMonitor> monitor)
    : workingPath_(std::move(path)),
      id_(NextFileScoreEventId()),
      pid_(pid),
      action_(std::move(action)),
      fileObject_(std::move(fileObject)),
      monitor_(std::move(monitor)) {}

FileScoreEvent::~FileScoreEvent() {
  std::shared_ptr<EventPerformanceMonitor> monitor;
  {
    WriteLocked locked(lock_);
    monitor.swap(monitor_);
  }
  if (monitor) monitor->Finish();
}

const std::string& FileScoreEvent::GetPath() const { return workingPath_; }

std::shared_ptr<EventPerformanceMonitor> FileScoreEvent::Monitor() {
  ReadLocked locked(lock_);
  return monitor_;
}

StatusCode FileScoreEvent::StopEventTimer() {
  WriteLocked locked(lock_);
  if (!monitor_) {
    NV_TRACE_SET(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  return monitor_->StopEventTimer();
}

bool FileScoreEvent::IsTrusted() {
  if (trustState == TrustTrusted) return true;
  if (trustState == TrustNotTrusted) return false;
  trustState = TrustNotTrusted;
  if (!Trust::HasEntries()) return false;
  std::shared_ptr<Value::Map> document;
  if (SetEventFields(document, 5, true, DocumentWithoutClassification) != StatusCode::Success ||
      !document) {
    return false;
  }
  cachedDocument_ = document;
  cachedSelector_ = 5;
  cachedPrevention_ = true;
  cachedKind_ = DocumentWithoutClassification;
  if (Trust::IsTrusted(*document)) trustState = TrustTrusted;
  return trustState == TrustTrusted;
}

StatusCode FileScoreEvent::GetVerdicts(FileScoreVerdict& productionVerdict,
                                       FileScoreVerdict& diagnosticVerdict) const {
  productionVerdict = FileScoreVerdict{};
  diagnosticVerdict = FileScoreVerdict{};
  if (trustState == TrustTrusted) return StatusCode::ProcessIsTrusted;
  const bool cloudAllowed = trustState == TrustAllowedAfterCloudLookup;
  if (production.valid) {
    if (cloudAllowed && !production.userBlocklisted) return StatusCode::FileAllowedAfterCloudLookup;
    if (!classified) return StatusCode::InvalidState;
    productionVerdict = {true, !production.userBlocklisted && !production.malicious};
  } else {
    if (cloudAllowed) return StatusCode::FileAllowedAfterCloudLookup;
    if (!classified) return StatusCode::InvalidState;
  }
  if (!cloudAllowed && diagnostic.valid) {
    diagnosticVerdict = {true, !diagnostic.userBlocklisted && !diagnostic.malicious};
  }
  return StatusCode::Success;
}

StatusCode FileScoreEvent::AdoptContent(const std::shared_ptr<const Buffer>& holder) {
  if (holder->GetSize() > FileScore::GetEventSettings().maxFileSize) {
    NV_TRACE_RETURN(StatusCode::TooBig);
    return StatusCode::TooBig;
  }
  content_ = holder;
  return StatusCode::Success;
}

StatusCode FileScoreEvent::ReadOwner(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested)
                                          : kOwnerLookupFallbackSize);
  passwd entry {};
  passwd* found = nullptr;
  int error = getpwuid_r(status.st_uid, &entry, scratch.data(), scratch.size(), &found);
  while (error == ERANGE && scratch.size() < (size_t{1} << 20)) {
    scratch.resize(scratch.size() * 2);
    error = getpwuid_r(status.st_uid, &entry, scratch.data(), scratch.size(), &found);
  }
  if (error != 0) {
    SystemStatus::Set(error);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  if (found == nullptr) {
    NV_TRACE_RETURN(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  owner_ = found->pw_name;
  return StatusCode::Success;
}

StatusCode FileScoreEvent::OpenFile(const std::shared_ptr<const Buffer>& holder) {
  if (!fileObject_) {
    NV_TRACE_RETURN(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  if (holder && holder->GetSize() > 0) return AdoptContent(holder);
  if (HasContent()) return StatusCode::AlreadyExists;
  if (IsTrusted()) return StatusCode::ProcessIsTrusted;
  FileInfo info;
  StatusCode status = fileObject_->GetInfo(info);
  if (status != StatusCode::Success) return status;
  if (info.size > FileScore::GetEventSettings().maxFileSize) return StatusCode::TooBig;
  File file;
  status = file.OpenRead(GetPath(), O_RDONLY);
  if (status != StatusCode::Success) return status;
  ScoredFileVersion version;
  if (ScoredFileVersion::FromDescriptor(file.Descriptor(), version) != StatusCode::Success) {
    NV_TRACE_RETURN(StatusCode::StatFailed);
    return StatusCode::StatFailed;
  }
  version_ = version;
  versionKnown_ = true;
  status = ReadOwner(file.Descriptor());
  if (status != StatusCode::Success) return status;
  auto content = std::make_shared<Buffer>();
  status = PlatformFile::ReadAll(file, *content, false, kScoredReadLimit);
  if (status != StatusCode::Success) return status;
  content_ = std::move(content);
  return StatusCode::Success;
}

std::shared_ptr<FileScoreExeEvent> FileScoreExeEvent::Make(
    std::string path, int64_t pid, std::string action, std::shared_ptr<FileObject> fileObject,
    std::shared_ptr<EventPerformanceMonitor> monitor) {
  return std::shared_ptr<FileScoreExeEvent>(new FileScoreExeEvent(
      std::move(path), pid, std::move(action), std::move(fileObject), std::move(monitor)));
}

FileScoreExeEvent::~FileScoreExeEvent() {
  if (!Monitor()) {
    NV_LOG(LogDebug, "No performance entry attached to this event [%s]", GetPath().c_str());
    NV_TRACE_SET(StatusCode::UnexpectedFailure);
  }
}

StatusCode FileScoreExeEvent::SetEventFields(std::shared_ptr<Value::Map>& document,
                                             int32_t selector, bool prevention, int32_t kind) {
  const StatusCode status = FileScoreEvent::SetEventFields(document, selector, prevention, kind);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}

StatusCode FileScoreExeEvent::OpenFile(const std::shared_ptr<const Buffer>& holder) {
  if (!GetFileObject()) {
    NV_TRACE_RETURN(StatusCode::InvalidState);
    return StatusCode::InvalidState;
  }
  if (holder && holder->GetSize() > 0) return AdoptContent(holder);
  const StatusCode status = FileScoreEvent::OpenFile(holder);
  if (status != StatusCode::Success) NV_TRACE_RETURN(status);
  return status;
}
