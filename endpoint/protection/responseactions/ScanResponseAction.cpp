#include "ScanResponseAction.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "InstallPaths.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"
#include "TransactionStore.h"
#include "Value.h"

namespace ScanResponseAction {

namespace {

constexpr uint32_t kScanAccepted = 2;
constexpr uint32_t kScanWalking = 3;
constexpr uint32_t kScanFinished = 4;

struct ScanQueue {
  Mutex mutex;
  std::list<std::shared_ptr<ScanTransaction>> queue;
  Hooks hooks;
};

ScanQueue& Scans() {
  static ScanQueue* scans = new ScanQueue;
  return *scans;
}

StatusCode StatfsType(const std::string& path, uint64_t& type) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) NV_RETURN_SYSTEM(StatusCode::InvalidFile, errno);
  type = static_cast<uint64_t>(info.f_type);
  return StatusCode::Success;
}

Hooks CurrentScanHooks() {
  ScanQueue& scans = Scans();
  ScopedLock locked(scans.mutex);
  return scans.hooks;
}

// Accepting runs under the queue's mutex; the answer of a refusal is sent after it is released.
int32_t AcceptScan(const std::string& comment, const std::string& actionId, int64_t received,
                   const std::string& path) {
  ScanQueue& scans = Scans();
  ScopedLock locked(scans.mutex);
  const std::filesystem::path target(path);
  if (!target.has_root_directory()) return StatusCode::InvalidInput;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return StatusCode::NotFound;
  if (scans.queue.size() >= kMaxQueued) return StatusCode::QueueFull;
  if (!scans.hooks.productionDetection || !scans.hooks.productionDetection())
    return StatusCode::FeatureIsDisabled;
  auto transaction = std::make_shared<ScanTransaction>();
  transaction->actionId = actionId;
  transaction->path = path;
  transaction->comment = comment;
  transaction->startedAt = KDSUtilities::FormatTimestamp(received, 0);
  if (transaction->actionId.empty() || transaction->path.empty() || transaction->startedAt.empty())
    return StatusCode::InvalidParameter;
  const std::string typeDirectory = InstallLib::GetStateDirectory() + kCommand;
  if (const StatusCode made = ResponseActions::MakeTransactionDirectory(
          kCommand, typeDirectory, actionId, true, transaction->directory);
      made != StatusCode::Success)
    return made;
  transaction->state = kScanAccepted;
  if (const StatusCode saved = ResponseActions::SaveState(*transaction); saved != StatusCode::Success)
    return StatusCode::IoError;
  scans.queue.push_back(std::move(transaction));
  return StatusCode::Success;
}

// The walk: no directory link is followed, unreadable directories are skipped.
int32_t WalkDirectory(const std::string& root, const Hooks& hooks) {
  std::error_code error;
  std::filesystem::recursive_directory_iterator it(
      root, std::filesystem::directory_options::skip_permission_denied, error);
  if (error) {
    NV_TRACE_CLEANUP(StatusCode::NotPermitted);
    return StatusCode::ProcessingFailed;
  }
  const auto typeOf = hooks.fileSystemType ? hooks.fileSystemType : &StatfsType;
  for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (ResponseActions::Stopping()) {
      NV_TRACE_CLEANUP(StatusCode::ShuttingDown);
      return StatusCode::ShuttingDown;
    }
    std::error_code statusError;
    const std::filesystem::file_status status = it->symlink_status(statusError);
    if (statusError || std::filesystem::is_symlink(status) || !std::filesystem::is_regular_file(status))
      continue;
    const std::string file = it->path().string();
    uint64_t type = 0;
    if (typeOf(file, type) != StatusCode::Success) {
      NV_TRACE_CLEANUP(StatusCode::InvalidFile);
      continue;
    }
    if (IsScannableFileSystem(type) && hooks.scanFile) hooks.scanFile(file);
  }
  return ResponseActions::Stopping() ? int32_t{StatusCode::ShuttingDown} : int32_t{StatusCode::Success};
}

}  // namespace

StatusCode ScanTransaction::WriteTypeKeys(Value::Map& map) const { return map.SetString("path", path); }

StatusCode ScanTransaction::ReadTypeKeys(const Value::Map& map) {
  std::string text;
  if (map.GetString("path", text) != StatusCode::Success || text.empty())
    return StatusCode::ExternalFailure;
  path = std::move(text);
  return StatusCode::Success;
}

void SetHooks(Hooks hooks) {
  ScanQueue& scans = Scans();
  ScopedLock locked(scans.mutex);
  scans.hooks = std::move(hooks);
}

bool IsScannableFileSystem(uint64_t type) {
  return type == 0xEF53 || type == 0x794C7630 || type == 0x01021994 || type == 0x58465342;
}

StatusCode Handle(const std::string& command, const std::string& comment,
                  const std::string& actionId, int64_t received, const std::string& path,
                  bool valid) {
  int32_t status = StatusCode::Success;
  if (!valid) {
    status = StatusCode::InvalidInput;
  } else if (command != kCommand) {
    status = StatusCode::UnexpectedFailure;
  } else {
    NV_LOG(LogDebug, "Handle Response Action: command [%s]", command.c_str());
    status = AcceptScan(comment, actionId, received, path);
  }
  if (status != StatusCode::Success)
    ResponseActionsCommon::RespondWithStatus(command, comment, actionId, received, status);
  return StatusCode::Success;
}

void BuildResult(const ScanTransaction& transaction, int32_t status, bool skipResponse) {
  if (!skipResponse) {
    int64_t started = 0;
    KDSUtilities::ParseTimestampSeconds(transaction.startedAt, started);
    ResponseActionsCommon::RespondWithStatus(kCommand, transaction.comment, transaction.actionId,
                                             started, status);
  }
  ResponseActions::RemoveTransactionDirectory(transaction.directory);
}

StatusCode ResumeTransactions() {
  ScanQueue& scans = Scans();
  ScopedLock locked(scans.mutex);
  std::vector<std::shared_ptr<ScanTransaction>> interrupted;
  const StatusCode status = ResponseActions::ResumeTypeDirectory(
      kCommand, [&](const std::string& directory, const Value::Map& map) -> StatusCode {
        // An order admitted before this thread started is queued already.
        for (const auto& held : scans.queue)
          if (held->directory == directory) return StatusCode::Success;
        auto transaction = std::make_shared<ScanTransaction>();
        if (const StatusCode read = transaction->FromMap(map); read != StatusCode::Success)
          return read;
        transaction->directory = directory;
        if (transaction->state == kScanWalking)
          interrupted.push_back(std::move(transaction));
        else
          scans.queue.push_back(std::move(transaction));
        return StatusCode::Success;
      });
  for (const auto& transaction : interrupted)
    BuildResult(*transaction, StatusCode::ProcessingWasInterrupted, false);
  std::vector<std::shared_ptr<ScanTransaction>> ordered(scans.queue.begin(), scans.queue.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return ResponseActions::StartedBefore(*a, *b); });
  scans.queue.assign(ordered.begin(), ordered.end());
  return status;
}

bool RunNextScan() {
  ScanQueue& scans = Scans();
  std::shared_ptr<ScanTransaction> transaction;
  {
    ScopedLock locked(scans.mutex);
    if (scans.queue.empty()) return false;
    transaction = scans.queue.front();
  }
  const Hooks hooks = CurrentScanHooks();
  // Stored before the walk: after a restart only this scan counts as interrupted.
  transaction->state = kScanWalking;
  if (const StatusCode saved = ResponseActions::SaveState(*transaction); saved != StatusCode::Success)
    NV_TRACE_CLEANUP(saved);
  int32_t status = StatusCode::Success;
  std::error_code error;
  // The ordered path itself may be a link; links inside the tree are never followed.
  if (std::filesystem::is_directory(transaction->path, error)) {
    status = WalkDirectory(transaction->path, hooks);
  } else if (hooks.scanFile) {
    hooks.scanFile(transaction->path);
  }
  if (status == StatusCode::ShuttingDown) return false;
  transaction->state = kScanFinished;
  BuildResult(*transaction, status, false);
  ScopedLock locked(scans.mutex);
  scans.queue.pop_front();
  return true;
}

intptr_t ThreadBody(void*) {
  bool resumed = ResumeTransactions() == StatusCode::Success;
  ResponseActions::RunWorkerLoop(
      [&resumed]() -> StatusCode {
        if (resumed) return StatusCode::Success;
        std::string directory;
        return ResponseActions::MakeTypeDirectory(kCommand, directory);
      },
      [] {
        RunNextScan();
        return !ResponseActions::Stopping();
      });
  return 0;
}

size_t QueuedCount() {
  ScanQueue& scans = Scans();
  ScopedLock locked(scans.mutex);
  return scans.queue.size();
}

void ResetForTest() {
  ScanQueue& scans = Scans();
  ScopedLock locked(scans.mutex);
  scans.queue.clear();
  scans.hooks = Hooks{};
}

}  // namespace ScanResponseAction
