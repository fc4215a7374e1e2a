#include "PutFileResponseAction.h"

#include <sys/statvfs.h>

#include <list>
#include <memory>
#include <utility>

#include "InstallPaths.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "Mutex.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"
#include "TransactionResult.h"
#include "TransactionStore.h"
#include "Value.h"

namespace PutFileResponseAction {

namespace {

struct PutFileLists {
  Mutex mutex;
  std::list<std::shared_ptr<PutFileTransaction>> pending;
};

PutFileLists& PutFileQueue() {
  static PutFileLists* lists = new PutFileLists;
  return *lists;
}

int32_t PutFileAdmit(const std::string& comment, const std::string& actionId, int64_t received,
                     const std::string& path, const std::string& fileSha256,
                     const std::string& fileId, uint32_t fileSize, bool overwrite) {
  PutFileLists& lists = PutFileQueue();
  ScopedLock locked(lists.mutex);
  if (path.empty()) return StatusCode::InvalidInput;
  if (fileSize > kMaxFileSize) return StatusCode::TooBig;
  if (lists.pending.size() >= kMaxPending) return StatusCode::QueueFull;
  auto transaction = std::make_shared<PutFileTransaction>();
  std::string typeDirectory;
  if (ResponseActions::MakeTypeDirectory(kCommand, typeDirectory) != StatusCode::Success)
    return StatusCode::ExternalFailure;
  if (const StatusCode made = ResponseActions::MakeTransactionDirectory(
          kCommand, typeDirectory, actionId, false, transaction->directory);
      made != StatusCode::Success)
    return made == StatusCode::InvalidInput ? int32_t{StatusCode::InvalidParameter}
                                            : int32_t{StatusCode::ExternalFailure};
  transaction->startedAt = KDSUtilities::FormatTimestamp(received, 0);
  transaction->actionId = actionId;
  transaction->comment = comment;
  transaction->path = path;
  transaction->fileSha256 = fileSha256;
  transaction->fileId = fileId;
  transaction->fileSize = fileSize;
  transaction->overwrite = overwrite;
  if (transaction->actionId.empty() || transaction->path.empty() ||
      transaction->fileSha256.empty() || transaction->fileId.empty() ||
      transaction->directory.empty())
    return StatusCode::InvalidParameter;
  transaction->state = 2;
  if (const StatusCode saved = ResponseActions::SaveState(*transaction); saved != StatusCode::Success)
    return saved;
  lists.pending.push_back(std::move(transaction));
  return StatusCode::Success;
}

int64_t PutFileFreeSpace() {
  struct statvfs info {};
  if (statvfs(InstallLib::GetStateDirectory().c_str(), &info) != 0) return -1;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

}  // namespace

StatusCode PutFileTransaction::WriteTypeKeys(Value::Map& map) const {
  StatusCode status = map.SetString("path", path);
  if (status == StatusCode::Success) status = map.SetString("file_sha256", fileSha256);
  if (status == StatusCode::Success) status = map.SetU32("file_size", fileSize);
  if (status == StatusCode::Success) status = map.SetBool("overwrite", overwrite);
  if (status == StatusCode::Success) status = map.SetString("target_path", targetPath);
  // server_busy_count, download_done and file_id: a resumed download asks for the same file.
  if (status == StatusCode::Success) status = CountedTransaction::WriteTypeKeys(map);
  return status;
}

StatusCode PutFileTransaction::ReadTypeKeys(const Value::Map& map) {
  std::string name, sha, target;
  uint32_t size = 0;
  bool replace = false;
  StatusCode status = map.GetString("path", name);
  if (status == StatusCode::Success) status = map.GetString("file_sha256", sha);
  if (status == StatusCode::Success) status = map.GetU32("file_size", size);
  if (status == StatusCode::Success) status = map.GetBool("overwrite", replace);
  if (status == StatusCode::Success) status = map.GetString("target_path", target);
  if (status != StatusCode::Success) return status;
  if (name.empty() || sha.empty()) return StatusCode::ExternalFailure;
  uint32_t stored = 0;
  map.GetU32("state", stored);
  if (stored != 2 && target.empty()) return StatusCode::ExternalFailure;
  if (const StatusCode counted = CountedTransaction::ReadTypeKeys(map); counted != StatusCode::Success)
    return counted;
  if (fileId.empty()) return StatusCode::ExternalFailure;
  path = std::move(name);
  fileSha256 = std::move(sha);
  fileSize = size;
  overwrite = replace;
  targetPath = std::move(target);
  return StatusCode::Success;
}

bool IsBareFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxFileNameBytes &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

StatusCode ParseParameters(const Value::Map& data, const std::string& command, std::string& fileName,
                           std::string& fileSha256, std::string& fileId, uint32_t& fileSize,
                           bool& overwrite) {
  if (command != kCommand) {
    NV_LOG(LogError, "Received unexpected command [%s], ignoring it", command.c_str());
    return StatusCode::ExternalFailure;
  }
  Value::Map parameters;
  if (data.GetMap("parameters", parameters) != StatusCode::Success) {
    NV_LOG(LogError, "Parameters are required for command [%s], ignoring it", command.c_str());
    return StatusCode::ExternalFailure;
  }
  bool replace = false;
  if (parameters.Contains("overwrite") && parameters.GetBool("overwrite", replace) != StatusCode::Success) {
    NV_LOG(LogError, "Invalid parameter [%s] for command [%s]", "overwrite", command.c_str());
    return StatusCode::ExternalFailure;
  }
  std::string sha, name, id;
  uint32_t size = 0;
  const char* missing = nullptr;
  if (parameters.GetString("file_sha256", sha) != StatusCode::Success)
    missing = "file_sha256";
  else if (parameters.GetU32("file_size", size) != StatusCode::Success)
    missing = "file_size";
  else if (parameters.GetString("file_name", name) != StatusCode::Success)
    missing = "file_name";
  else if (parameters.GetString("file_id", id) != StatusCode::Success)
    missing = "file_id";
  if (missing != nullptr) {
    NV_LOG(LogError, "Mandatory parameter [%s] for command [%s] not found", missing, command.c_str());
    return StatusCode::ExternalFailure;
  }
  if (!IsBareFileName(name)) {
    fileName.clear();
    NV_LOG(LogError, "Invalid parameter [%s] for command [%s], value: [%s]", "file_name",
           command.c_str(), name.c_str());
    return StatusCode::ExternalFailure;
  }
  fileName = std::move(name);
  fileSha256 = std::move(sha);
  fileId = std::move(id);
  fileSize = size;
  overwrite = replace;
  return StatusCode::Success;
}

void Handle(const std::string& command, const std::string& comment, const std::string& actionId,
            int64_t received, const std::string& path, const std::string& fileSha256,
            const std::string& fileId, uint32_t fileSize, bool overwrite, bool valid) {
  int32_t status = StatusCode::InvalidInput;
  if (valid) {
    if (command != kCommand) return;
    NV_LOG(LogDebug, "Handle Response Action: command [%s]", command.c_str());
    status = PutFileAdmit(comment, actionId, received, path, fileSha256, fileId, fileSize, overwrite);
  }
  if (status != StatusCode::Success)
    ResponseActionsCommon::RespondWithStatus(kCommand, comment, actionId, received, status);
}

void BuildResult(const PutFileTransaction& transaction, int32_t status, bool skipResponse) {
  ResponseActions::CompleteTransaction(
      transaction, kCommand, status, skipResponse, [&transaction](Value::Map& content) {
        StatusCode built = content.SetString("path", transaction.targetPath);
        if (built == StatusCode::Success) built = content.SetS64("disk_free_space", PutFileFreeSpace());
        return built;
      });
}

StatusCode ResumeTransactions() {
  PutFileLists& lists = PutFileQueue();
  ScopedLock locked(lists.mutex);
  return ResponseActions::ResumeTypeDirectory(
      kCommand, [&lists](const std::string& directory, const Value::Map& map) -> StatusCode {
        // An action admitted before this thread started is queued already.
        for (const auto& held : lists.pending)
          if (held->directory == directory) return StatusCode::Success;
        auto transaction = std::make_shared<PutFileTransaction>();
        if (const StatusCode read = transaction->FromMap(map); read != StatusCode::Success)
          return read;
        transaction->directory = directory;
        lists.pending.push_back(std::move(transaction));
        return StatusCode::Success;
      });
}

bool ProcessNext() {
  PutFileLists& lists = PutFileQueue();
  std::shared_ptr<PutFileTransaction> transaction;
  {
    ScopedLock locked(lists.mutex);
    if (!lists.pending.empty()) transaction = lists.pending.front();
  }
  if (!transaction) return false;
  const StatusCode status = Download(*transaction);
  if (status == StatusCode::ShuttingDown || ResponseActions::Stopping()) return false;
  BuildResult(*transaction, status, false);
  ScopedLock locked(lists.mutex);
  if (!lists.pending.empty()) lists.pending.pop_front();
  return true;
}

intptr_t ThreadBody(void*) {
  const bool resumed = ResumeTransactions() == StatusCode::Success;
  ResponseActions::RunWorkerLoop(
      [resumed]() -> StatusCode {
        if (resumed) return StatusCode::Success;
        std::string directory;
        return ResponseActions::MakeTypeDirectory(kCommand, directory);
      },
      [] {
        ProcessNext();
        return !ResponseActions::Stopping();
      });
  return 0;
}

size_t PendingCount() {
  PutFileLists& lists = PutFileQueue();
  ScopedLock locked(lists.mutex);
  return lists.pending.size();
}

void ResetForTest() {
  PutFileLists& lists = PutFileQueue();
  ScopedLock locked(lists.mutex);
  lists.pending.clear();
}

}  // namespace PutFileResponseAction
