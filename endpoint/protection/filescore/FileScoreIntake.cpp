#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "EventSources.h"
#include "FileCache.h"
#include "FileObjectInMemoryCache.h"
#include "FileScore.h"
#include "FileScoreCache.h"
#include "FileScoreComponent.h"
#include "FileScoreShared.h"
#include "Log.h"
#include "PolicyResponse.h"
#include "SimpleSql.h"
#include "SystemStatus.h"
#include "UserGroupCache.h"
#include "Value.h"
#include "WriteSuppressionCache.h"

namespace {

// Longer than a clock tick and the finest file-system step the rule of settled versions allows.
constexpr uint32_t kSettleWaitMs = 20;

void FinishGivenMonitor(const std::shared_ptr<EventPerformanceMonitor>& monitor) {
  if (monitor) monitor->Finish();
}

// pread from offset 0 until length bytes or the end of the file.
StatusCode ReadIntakeContent(int fd, uint64_t length, Buffer& out) {
  out.Resize(static_cast<size_t>(length));
  uint64_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, out.GetData() + done, static_cast<size_t>(length - done),
                              static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::InvalidFile);
      return StatusCode::InvalidFile;
    }
    if (got == 0) break;
    done += static_cast<uint64_t>(got);
  }
  out.Resize(static_cast<size_t>(done));
  if (done == 0) return StatusCode::DataSizeIncorrect;
  return StatusCode::Success;
}

// Success when the cache holds this version clean for every detection that is on; otherwise
// why the file must be classified. taken, when given, keeps the version read.
StatusCode CachedVerdict(int fd, const std::string& path, bool productionDetection,
                         bool diagnosticDetection,
                         std::optional<ScoredFileVersion>* taken = nullptr) {
  if (path.empty()) return StatusCode::InvalidInput;
  ScoredFileVersion version;
  if (ScoredFileVersion::FromDescriptor(fd, version) != StatusCode::Success) {
    return StatusCode::NotFound;
  }
  if (taken != nullptr) *taken = version;
  FileScoreMarks marks;
  if (!FileScoreCache::Global().IsClean(path, version, marks)) return StatusCode::NotFound;
  if ((productionDetection && !marks.cleanProduction) ||
      (diagnosticDetection && !marks.cleanDiagnostic)) {
    return StatusCode::Denied;
  }
  return StatusCode::Success;
}

}  // namespace

StatusCode FileScoreExeEvent::Create(int fd, const std::string& path, int64_t pid,
                                     const std::string& action,
                                     std::shared_ptr<EventPerformanceMonitor> monitor,
                                     std::shared_ptr<FileScoreExeEvent>& event, uint32_t settleMs,
                                     const ScoredFileVersion* taken) {
  if (event) {
    FinishGivenMonitor(monitor);
    NV_TRACE_RETURN(StatusCode::InvalidInput);
    return StatusCode::InvalidInput;
  }
  if (pid <= 0) {
    FinishGivenMonitor(monitor);
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return StatusCode::InvalidParameter;
  }
  if (settleMs > 0 && fd >= 0) {
    // Waits out a change of the last moment before the file object takes its snapshot too.
    ScoredFileVersion settling;
    ScoredFileVersion::SettledFromDescriptor(fd, settleMs, settling);
  }
  std::shared_ptr<FileObject> fileObject;
  if (FileObjectInMemoryCache::Global().Get(path, fileObject, false, fd) != StatusCode::Success ||
      !fileObject) {
    NV_LOG(LogDebug, "Failed to retrieve file object for %s, one was created manually",
           path.c_str());
    fileObject = std::make_shared<FileObject>(path, fd);
  }
  if (!monitor) monitor = EventPerformanceMonitor::Create(0, path);
  auto built = Make(path, pid, action, std::move(fileObject), std::move(monitor));

  ScoredFileVersion version;
  if (fd >= 0 && taken != nullptr && settleMs == 0) {
    version = *taken;
  } else if (fd < 0 || ScoredFileVersion::FromDescriptor(fd, version) != StatusCode::Success) {
    NV_TRACE_RETURN(StatusCode::InvalidFile);
    return StatusCode::InvalidFile;
  }
  built->AdoptVersion(version);
  const uint64_t maximum = FileScore::GetEventSettings().maxFileSize;
  if (version.size > maximum) return StatusCode::TooBig;
  if (built->IsTrusted()) return StatusCode::ProcessIsTrusted;

  auto content = std::make_shared<Buffer>();
  StatusCode status = ReadIntakeContent(fd, version.size, *content);
  if (status != StatusCode::Success) return status;

  struct stat info {};
  if (fstat(fd, &info) == 0) {
    std::string owner;
    if (UserGroupCache::GetUserName(info.st_uid, owner) == StatusCode::Success) {
      built->AdoptOwner(std::move(owner));
    }
  }
  status = built->OpenFile(content);
  if (status != StatusCode::Success) return status;
  event = std::move(built);
  return StatusCode::Success;
}

namespace PlatformFileScore {

StatusCode CheckDeadlockGuard(Value::Map& response) {
  return FileScore::CheckDeadlockGuardOf(EventSources::Instance().fanotifyDisabled.load(),
                                         response);
}

}  // namespace PlatformFileScore

namespace FileClassifier {

StatusCode OnAsyncFileEvent(int fd, const std::string& path, int pid, bool closeWrite) {
  if (pid < 1) {
    NV_TRACE_SET(StatusCode::InvalidParameter);
    return StatusCode::Success;
  }
  NV_LOG(LogTrace, "Received file event [%s]", path.c_str());
  if (closeWrite) FileScoreCache::Global().Remove(path);
  if (path.empty()) {
    NV_TRACE_SET(StatusCode::InvalidInput);
  } else if (WriteSuppressionCache::Global().CheckAndTouch(path)) {
    NV_LOG(LogTrace, "Discarding file score event for: %s", path.c_str());
    NV_TRACE_SET(StatusCode::TheMessageIsIgnored);
    return StatusCode::Success;
  }
  std::shared_ptr<FileScoreExeEvent> event;
  // Off the opener's path: a version taken a moment later keeps its verdict across restarts.
  StatusCode status = FileScoreExeEvent::Create(fd, path, pid, "modification", nullptr, event,
                                                kSettleWaitMs);
  if (status != StatusCode::Success) {
    NV_TRACE_SET(status);
    return StatusCode::Success;
  }
  status = FileScore::QueueEvent(event);
  if (status != StatusCode::Success) NV_TRACE_SET(status);
  return StatusCode::Success;
}

StatusCode OnSyncFileEvent(int fd, const std::string& path, int pid, bool* allow) {
  if (allow == nullptr) return StatusCode::InvalidParameter;
  *allow = true;
  // The opening process waits for this answer: cache.db contention skips the cached verdict.
  SqlNoRetryWait noWait;
  FileScore::State& state = FileScore::GetState();
  const bool productionDetection = state.productionDetection.load();
  std::optional<ScoredFileVersion> version;
  const StatusCode known = CachedVerdict(fd, path, productionDetection,
                                         state.diagnosticDetection.load(), &version);
  if (known == StatusCode::Success) return StatusCode::Success;
  NV_TRACE_SET(known);
  std::shared_ptr<FileScoreExeEvent> event;
  StatusCode status = FileScoreExeEvent::Create(fd, path, pid, "modification", nullptr, event, 0,
                                                version ? &*version : nullptr);
  if (status != StatusCode::Success) return status;
  status = FileScore::ProcessFile(event, nullptr);
  if (status != StatusCode::Success) return status;
  if (!state.productionPrevention.load() || !productionDetection) return StatusCode::Success;
  FileScoreVerdict production;
  FileScoreVerdict diagnostic;
  status = event->GetVerdicts(production, diagnostic);
  if (status != StatusCode::Success) return status;
  if (production.present) *allow = production.allow;
  return StatusCode::Success;
}

StatusCode OnPermissionEvent(int fd, const std::string& path, int pid, bool* allow) {
  FileCache::DeferFileRowWrites defer;
  return OnSyncFileEvent(fd, path, pid, allow);
}

void OnPermissionAnswered() { FileCache::RunPendingRowWrites(); }

bool IsKnownAllowed(int fd, const std::string& path) {
  const FileScore::State& state = FileScore::GetState();
  return CachedVerdict(fd, path, state.productionDetection.load(),
                       state.diagnosticDetection.load()) == StatusCode::Success;
}

}  // namespace FileClassifier
