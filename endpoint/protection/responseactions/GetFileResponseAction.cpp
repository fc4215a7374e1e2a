#include "GetFileResponseAction.h"

#include <sys/stat.h>

#include <filesystem>
#include <list>
#include <memory>
#include <utility>

#include "AgentGlobals.h"
#include "HubrikFileApi.h"
#include "InstallPaths.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "Mutex.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"
#include "TransactionResult.h"
#include "TransactionStore.h"
#include "UploadArchive.h"
#include "Value.h"

namespace GetFileResponseAction {

namespace {

struct GetFileLists {
  Mutex mutex;
  std::list<std::shared_ptr<GetFileTransaction>> pending;
  std::list<std::shared_ptr<GetFileTransaction>> uploads;
};

GetFileLists& GetFileQueues() {
  static GetFileLists* lists = new GetFileLists;
  return *lists;
}

// Under the lists' mutex.
int32_t GetFileAdmit(const std::string& comment, const std::string& actionId, int64_t received,
                     const std::string& path) {
  GetFileLists& lists = GetFileQueues();
  ScopedLock locked(lists.mutex);
  if (!std::filesystem::path(path).has_root_directory()) return StatusCode::InvalidInput;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return StatusCode::NotFound;
  if (S_ISDIR(info.st_mode)) return StatusCode::PathIsDirectory;
  if (!S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) > ResponseActions::State().getFileMaxBytes.load())
    return StatusCode::TooBig;
  if (lists.pending.size() + lists.uploads.size() >= kMaxInFlight) return StatusCode::QueueFull;
  auto transaction = std::make_shared<GetFileTransaction>();
  const std::string typeDirectory = InstallLib::GetStateDirectory() + kCommand;
  if (const StatusCode made = ResponseActions::MakeTransactionDirectory(
          kCommand, typeDirectory, actionId, true, transaction->directory);
      made != StatusCode::Success)
    return made == StatusCode::InvalidInput ? int32_t{StatusCode::InvalidParameter}
                                            : int32_t{StatusCode::ExternalFailure};
  transaction->startedAt = KDSUtilities::FormatTimestamp(received, 0);
  transaction->actionId = actionId;
  transaction->path = path;
  transaction->comment = comment;
  if (transaction->actionId.empty() || transaction->path.empty() || transaction->directory.empty())
    return StatusCode::InvalidParameter;
  transaction->state = 2;
  if (const StatusCode saved = ResponseActions::SaveState(*transaction); saved != StatusCode::Success)
    return saved;
  lists.pending.push_back(std::move(transaction));
  return StatusCode::Success;
}

StatusCode GetFileReadProperties(const Value::Map& map, FileProperties& properties) {
  uint32_t size = 0;
  StatusCode status = map.GetString("sha256", properties.sha256);
  if (status == StatusCode::Success) status = map.GetString("path", properties.path);
  if (status == StatusCode::Success) status = map.GetString("file_name", properties.fileName);
  if (status == StatusCode::Success) status = map.GetString("directory", properties.directory);
  if (status == StatusCode::Success)
    status = map.GetString("file_extension", properties.fileExtension);
  if (status == StatusCode::Success) status = map.GetString("target_path", properties.targetPath);
  if (status == StatusCode::Success) status = map.GetString("created", properties.created);
  if (status == StatusCode::Success) status = map.GetString("mtime", properties.mtime);
  if (status == StatusCode::Success) status = map.GetString("accessed", properties.accessed);
  if (status == StatusCode::Success) status = map.GetU32("size", size);
  if (status == StatusCode::Success) status = map.GetString("type", properties.type);
  if (status == StatusCode::Success) status = map.GetS64("inode", properties.inode);
  if (status == StatusCode::Success) status = map.GetS64("uid", properties.uid);
  if (status == StatusCode::Success) status = map.GetS64("gid", properties.gid);
  if (status == StatusCode::Success) status = map.GetString("mode", properties.mode);
  if (status == StatusCode::Success) status = map.GetString("mountpoint", properties.mountpoint);
  if (status != StatusCode::Success) return status;
  properties.size = size;
  if (properties.sha256.empty() || properties.path.empty() || properties.fileName.empty() ||
      properties.directory.empty())
    return StatusCode::ExternalFailure;
  return StatusCode::Success;
}

std::shared_ptr<GetFileTransaction> GetFileHead(std::list<std::shared_ptr<GetFileTransaction>>& list) {
  GetFileLists& lists = GetFileQueues();
  ScopedLock locked(lists.mutex);
  return list.empty() ? nullptr : list.front();
}

void GetFilePopHead(std::list<std::shared_ptr<GetFileTransaction>>& list) {
  GetFileLists& lists = GetFileQueues();
  ScopedLock locked(lists.mutex);
  if (!list.empty()) list.pop_front();
}

void GetFileRunThread(bool resumed, const std::function<bool()>& step) {
  ResponseActions::RunTypeWorker(kCommand, resumed, [&step] {
    step();
    return !ResponseActions::Stopping();
  });
}

}  // namespace

StatusCode GetFileTransaction::WriteTypeKeys(Value::Map& map) const {
  StatusCode status = map.SetString("path", path);
  Value::Map written;
  if (status == StatusCode::Success) status = CollectFileProperties(properties, written);
  if (status == StatusCode::Success) status = map.MoveMapIn("file_properties", written);
  if (status == StatusCode::Success) status = map.SetU32("zip_size", zipSize);
  if (status == StatusCode::Success) status = map.SetString("zip_sha256", zipSha256);
  if (status == StatusCode::Success) status = CountedTransaction::WriteTypeKeys(map);
  return status;
}

StatusCode GetFileTransaction::ReadTypeKeys(const Value::Map& map) {
  std::string requested;
  if (map.GetString("path", requested) != StatusCode::Success || requested.empty())
    return StatusCode::ExternalFailure;
  uint32_t stored = 0;
  map.GetU32("state", stored);
  // A transaction still waiting for its processing has nothing more worth reading.
  if (stored != 2) {
    Value::Map propertiesMap;
    FileProperties read;
    uint32_t size = 0;
    std::string sha;
    StatusCode status = map.GetMap("file_properties", propertiesMap);
    if (status == StatusCode::Success) status = GetFileReadProperties(propertiesMap, read);
    if (status == StatusCode::Success) status = map.GetU32("zip_size", size);
    if (status == StatusCode::Success) status = map.GetString("zip_sha256", sha);
    if (status != StatusCode::Success) return status;
    if (size == 0 || sha.empty()) return StatusCode::ExternalFailure;
    if (const StatusCode counted = CountedTransaction::ReadTypeKeys(map); counted != StatusCode::Success)
      return counted;
    properties = std::move(read);
    zipSize = size;
    zipSha256 = std::move(sha);
  }
  path = std::move(requested);
  return StatusCode::Success;
}

void Handle(const std::string& command, const std::string& comment, const std::string& actionId,
            int64_t received, const std::string& path, bool valid) {
  int32_t status = StatusCode::InvalidInput;
  if (valid) {
    if (command != kCommand) return;
    NV_LOG(LogDebug, "Handle Response Action: command [%s]", command.c_str());
    status = GetFileAdmit(comment, actionId, received, path);
  }
  if (status != StatusCode::Success)
    ResponseActionsCommon::RespondWithStatus(kCommand, comment, actionId, received, status);
}

StatusCode CollectFileProperties(const FileProperties& properties, Value::Map& map) {
  StatusCode status = map.SetString("sha256", properties.sha256);
  if (status == StatusCode::Success) status = map.SetString("path", properties.path);
  if (status == StatusCode::Success) status = map.SetString("file_name", properties.fileName);
  if (status == StatusCode::Success)
    status = map.SetString("file_extension", properties.fileExtension);
  if (status == StatusCode::Success) status = map.SetString("directory", properties.directory);
  if (status == StatusCode::Success) status = map.SetString("target_path", properties.targetPath);
  if (status == StatusCode::Success) status = map.SetString("created", properties.created);
  if (status == StatusCode::Success) status = map.SetString("mtime", properties.mtime);
  if (status == StatusCode::Success) status = map.SetString("accessed", properties.accessed);
  if (status == StatusCode::Success) status = map.SetString("type", properties.type);
  if (status == StatusCode::Success) status = map.SetU32("size", properties.size);
  if (status == StatusCode::Success) status = map.SetS64("inode", properties.inode);
  if (status == StatusCode::Success) status = map.SetS64("uid", properties.uid);
  if (status == StatusCode::Success) status = map.SetS64("gid", properties.gid);
  if (status == StatusCode::Success) status = map.SetString("mode", properties.mode);
  if (status == StatusCode::Success) status = map.SetString("mountpoint", properties.mountpoint);
  return status;
}

StatusCode WriteUploadInfo(const GetFileTransaction& transaction, Value::Map& map) {
  Value::Map properties;
  StatusCode status = ResponseActions::WriteArchiveDescription(
      transaction.actionId, transaction.zipSize, transaction.zipSha256, map);
  if (status == StatusCode::Success) status = CollectFileProperties(transaction.properties, properties);
  if (status == StatusCode::Success) status = map.AppendMap("contents", properties);
  return status;
}

void BuildResult(const GetFileTransaction& transaction, int32_t status, bool skipResponse) {
  ResponseActions::CompleteTransaction(
      transaction, kCommand, status, skipResponse, [&transaction](Value::Map& content) {
        Value::Map properties;
        StatusCode built = content.SetU32("zip_size", transaction.zipSize);
        if (built == StatusCode::Success)
          built = CollectFileProperties(transaction.properties, properties);
        if (built == StatusCode::Success) built = content.AppendMap("contents", properties);
        return built;
      });
}

StatusCode ResumeTransactions() {
  GetFileLists& lists = GetFileQueues();
  ScopedLock locked(lists.mutex);
  return ResponseActions::ResumeTypeDirectory(
      kCommand, [&lists](const std::string& directory, const Value::Map& map) -> StatusCode {
        // An action admitted before this thread started is queued already.
        for (const auto* list : {&lists.pending, &lists.uploads})
          for (const auto& held : *list)
            if (held->directory == directory) return StatusCode::Success;
        auto transaction = std::make_shared<GetFileTransaction>();
        if (const StatusCode read = transaction->FromMap(map); read != StatusCode::Success)
          return read;
        transaction->directory = directory;
        (transaction->state == 2 ? lists.pending : lists.uploads).push_back(std::move(transaction));
        return StatusCode::Success;
      });
}

bool ProcessNext() {
  GetFileLists& lists = GetFileQueues();
  const std::shared_ptr<GetFileTransaction> transaction = GetFileHead(lists.pending);
  if (!transaction) return false;
  const StatusCode status = ProcessFile(*transaction);
  if (status == StatusCode::ShuttingDown && ResponseActions::Stopping()) return false;
  if (status != StatusCode::Success) {
    BuildResult(*transaction, StatusCode::ProcessingFailed, false);
  } else {
    ScopedLock locked(lists.mutex);
    lists.uploads.push_back(transaction);
  }
  GetFilePopHead(lists.pending);
  return true;
}

bool UploadNext() {
  GetFileLists& lists = GetFileQueues();
  const std::shared_ptr<GetFileTransaction> transaction = GetFileHead(lists.uploads);
  if (!transaction) return false;
  StatusCode status = StatusCode::Success;
  if (transaction->state != 4) {
    Value::Map description;
    status = WriteUploadInfo(*transaction, description);
    if (status == StatusCode::Success)
      status = ResponseActions::HubrikFileApiConsumer::Upload(
          *transaction, transaction->directory + "/upload.zip", description, transaction->path);
  }
  if (status == StatusCode::ShuttingDown) return false;
  if (status != StatusCode::Success)
    NV_LOG(LogInfo, "Failed to upload file: %s action ID: %s, error: %s", transaction->path.c_str(),
           transaction->actionId.c_str(), StatusCode::GetName(status));
  BuildResult(*transaction, status, false);
  GetFilePopHead(lists.uploads);
  return true;
}

intptr_t ProcessThreadBody(void*) {
  GetFileRunThread(ResumeTransactions() == StatusCode::Success, [] { return ProcessNext(); });
  return 0;
}

intptr_t UploadThreadBody(void*) {
  GetFileRunThread(true, [] { return UploadNext(); });
  return 0;
}

size_t PendingCount() {
  GetFileLists& lists = GetFileQueues();
  ScopedLock locked(lists.mutex);
  return lists.pending.size();
}

size_t UploadCount() {
  GetFileLists& lists = GetFileQueues();
  ScopedLock locked(lists.mutex);
  return lists.uploads.size();
}

void ResetForTest() {
  GetFileLists& lists = GetFileQueues();
  ScopedLock locked(lists.mutex);
  lists.pending.clear();
  lists.uploads.clear();
}

}  // namespace GetFileResponseAction
