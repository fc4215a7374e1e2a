#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>

#include "ExclusiveFile.h"
#include "File.h"
#include "Hash.h"
#include "HttpClient.h"
#include "HttpLib.h"
#include "HubrikFileApi.h"
#include "Log.h"
#include "PutFileResponseAction.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"

namespace PutFileResponseAction {

namespace {

using ResponseActions::HubrikFileApiConsumer::PathSegment;
using ResponseActions::HubrikFileApiConsumer::RetryWaitMs;
using ResponseActions::HubrikFileApiConsumer::WaitStopped;

StatusCode PutFileOpenDirectory(const std::string& path, File& directory) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::ProcessingFailed, errno);
  return directory.Attach(fd);
}

// The SHA-256 of a regular file opened by name within the directory, never through a link.
// NotFound when there is no such name; InvalidType for a link or anything not regular.
StatusCode PutFileHashAt(int directory, const char* name, std::string& sha256) {
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return StatusCode::NotFound;
    if (error == ELOOP) return StatusCode::InvalidType;
    NV_RETURN_SYSTEM(StatusCode::ProcessingFailed, error);
  }
  File file;
  file.Attach(fd);
  struct stat info {};
  if (fstat(fd, &info) != 0) NV_RETURN_SYSTEM(StatusCode::ProcessingFailed, errno);
  if (!S_ISREG(info.st_mode)) return StatusCode::InvalidType;
  DigestSet digests;
  if (Hash::HashDescriptor(file, digests, false, false, true, true) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::ProcessingFailed);
  sha256 = std::move(digests.sha256);
  return StatusCode::Success;
}

StatusCode PutFileStoreBody(int directory, const std::string& body) {
  const int fd = openat(directory, kDownloadName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::DownloadFailed, errno);
  File file;
  file.Attach(fd);
  if (file.WriteAll(body.data(), body.size()) != static_cast<int64_t>(body.size()) || fsync(fd) != 0) {
    file.Close();
    unlinkat(directory, kDownloadName, 0);
    NV_RETURN_TRACED(StatusCode::DownloadFailed);
  }
  return StatusCode::Success;
}

uint64_t PutFileDownloadLimit() {
  ResponseActions::Shared& shared = ResponseActions::State();
  std::lock_guard locked(shared.settingsMutex);
  return shared.settings.maxDownloadBytes;
}

class PutFileFetch {
 public:
  PutFileFetch(PutFileTransaction& transaction, int directory)
      : transaction_(transaction), directory_(directory) {}

  // The body in download.tmp and state 3 stored, or the status that ends the download.
  StatusCode Run() {
    client_ = HttpClientFactory::Create();
    if (!client_) NV_RETURN_TRACED(StatusCode::InitializeFailed);
    const HttpClient::RequestParams request{kFilePath + PathSegment(transaction_.fileId), "", "", ""};
    NV_LOG(LogDebug, "DownloadData %s", transaction_.fileId.c_str());
    for (;;) {
      StatusCode status = ResponseActions::HubrikFileApiConsumer::ConfigureClient(*client_, hostCount_);
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      hostIndex_ %= hostCount_;
      for (uint32_t i = 0; i < hostIndex_; ++i) client_->NextBaseUrl();
      if (ResponseActions::Stopping()) NV_RETURN_TRACED(StatusCode::ShuttingDown);
      client_->SetResponseLimit(PutFileDownloadLimit());
      const StatusCode result = client_->MakeRequest(HttpLib::Get, request, last_);
      if (result == StatusCode::TooBig) {
        NV_LOG(LogError, "Download file returned too much data");
        NV_RETURN_TRACED(StatusCode::TooBig);
      }
      if (result == StatusCode::Success && (last_.httpCode == 401 || last_.httpCode == 403)) {
        NV_LOG(LogDebug, "No permission to download data %s", transaction_.fileId.c_str());
        NV_RETURN_TRACED(StatusCode::NotPermitted);
      }
      if (result == StatusCode::Success && last_.httpCode == 404) {
        NV_LOG(LogDebug, "Id %s not found", transaction_.fileId.c_str());
        NV_RETURN_TRACED(StatusCode::NotFound);
      }
      if (result == StatusCode::Success && last_.httpCode == 429) {
        status = Busy(ResponseActions::State().timings.uploadWaitMs);
        if (status != StatusCode::Success) NV_RETURN_TRACED(status);
        continue;
      }
      if (result == StatusCode::Success && last_.httpCode == 200) {
        if (PutFileStoreBody(directory_, last_.body) != StatusCode::Success) {
          NV_LOG(LogDebug, "Save failure for download %s", transaction_.fileId.c_str());
          NV_RETURN_TRACED(StatusCode::DownloadFailed);
        }
        return transaction_.CountFailure(ResponseActions::TransferEvent::Done, transaction_.fileId);
      }
      const std::string what = "Download " + transaction_.fileId + " file " + transaction_.directory +
                               "/" + kDownloadName;
      ResponseActions::HubrikFileApiConsumer::LogRequestFailure(what.c_str(), request.path, result, last_);
      hostIndex_ = static_cast<uint32_t>((hostIndex_ + 1ull) % hostCount_);
      if (hostIndex_ == 0) {
        status = AfterEveryHostFailed();
        if (status != StatusCode::Success) NV_RETURN_TRACED(status);
      }
    }
  }

 private:
  StatusCode AfterEveryHostFailed() {
    const char* id = transaction_.fileId.c_str();
    if (last_.httpCode == 500) {
      NV_LOG(LogError, "Download %s failed, HTTP code %ld response: %s", id,
             static_cast<long>(last_.httpCode), last_.body.c_str());
      NV_RETURN_TRACED(StatusCode::Unreachable);
    }
    if (last_.transferCode == 60 || last_.transferCode == 98) {
      NV_LOG(LogError, "Download %s failed, SSL error: %s [%s]", id,
             HttpLib::GetStatusText(static_cast<uint64_t>(last_.transferCode)).c_str(),
             last_.errorText.c_str());
      NV_RETURN_TRACED(StatusCode::Unreachable);
    }
    NV_LOG(LogInfo, "Download %s failed, HTTP code %ld response: %s", id,
           static_cast<long>(last_.httpCode), last_.body.c_str());
    return Busy(RetryWaitMs());
  }

  StatusCode Busy(uint32_t waitMs) {
    const StatusCode status =
        transaction_.CountFailure(ResponseActions::TransferEvent::ServerBusy, transaction_.fileId);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (WaitStopped(waitMs)) NV_RETURN_TRACED(StatusCode::ShuttingDown);
    return StatusCode::Success;
  }

  PutFileTransaction& transaction_;
  const int directory_;
  std::shared_ptr<HttpClient> client_;
  HttpClient::ResponseInfo last_;
  uint32_t hostIndex_ = 0;
  uint32_t hostCount_ = 1;
};

StatusCode PutFileRun(PutFileTransaction& transaction) {
  if (!IsBareFileName(transaction.path)) NV_RETURN_TRACED(StatusCode::ProcessingFailed);
  if (ResponseActions::EnsureWorkDirectory() != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::ProcessingFailed);
  transaction.targetPath = ResponseActions::WorkDirectory() + "/" + transaction.path;
  File work;
  StatusCode status = PutFileOpenDirectory(ResponseActions::WorkDirectory(), work);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::string present;
  status = PutFileHashAt(work.Descriptor(), transaction.path.c_str(), present);
  if (status == StatusCode::Success && present == transaction.fileSha256) return StatusCode::Success;
  if (status == StatusCode::ProcessingFailed) NV_RETURN_TRACED(status);
  if (status != StatusCode::NotFound && !transaction.overwrite) NV_RETURN_TRACED(StatusCode::AlreadyExists);

  File directory;
  status = PutFileOpenDirectory(transaction.directory, directory);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  struct stat stored {};
  if (transaction.state == 3 &&
      fstatat(directory.Descriptor(), kDownloadName, &stored, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(stored.st_mode))
    return PlaceDownload(transaction);
  if (unlinkat(directory.Descriptor(), kDownloadName, 0) != 0 && errno != ENOENT)
    NV_RETURN_SYSTEM(StatusCode::ProcessingFailed, errno);
  PutFileFetch fetch(transaction, directory.Descriptor());
  status = fetch.Run();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return PlaceDownload(transaction);
}

}  // namespace

StatusCode PlaceDownload(PutFileTransaction& transaction) {
  if (!IsBareFileName(transaction.path)) NV_RETURN_TRACED(StatusCode::ProcessingFailed);
  File directory, work;
  StatusCode status = PutFileOpenDirectory(transaction.directory, directory);
  if (status == StatusCode::Success)
    status = PutFileOpenDirectory(ResponseActions::WorkDirectory(), work);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  std::string digest;
  status = PutFileHashAt(directory.Descriptor(), kDownloadName, digest);
  if (status != StatusCode::Success && status != StatusCode::ProcessingFailed)
    status = StatusCode::DownloadFailed;
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (digest != transaction.fileSha256) {
    NV_LOG(LogInfo, "File [%s] download: hash mismatch", transaction.path.c_str());
    NV_RETURN_TRACED(StatusCode::DownloadFailed);
  }

  // The bytes placed are the ones hashed on their way into the work directory.
  ExclusiveFile placement;
  DigestSet copied;
  status = placement.SetDestinationDirectory(ResponseActions::WorkDirectory(), work.Descriptor());
  if (status == StatusCode::Success) status = placement.OpenSource(directory.Descriptor(), kDownloadName);
  if (status == StatusCode::Success)
    status = placement.Copy(transaction.directory + "/" + kDownloadName, ExclusiveFile::kAnyIdentity,
                            ExclusiveFile::kAnyIdentity, &copied);
  if (status != StatusCode::Success) {
    placement.Close();
    NV_RETURN_TRACED(StatusCode::ProcessingFailed);
  }
  if (copied.sha256 != transaction.fileSha256) {
    placement.Close();
    NV_LOG(LogInfo, "File [%s] download: hash mismatch", transaction.path.c_str());
    NV_RETURN_TRACED(StatusCode::DownloadFailed);
  }
  status = placement.Rename(transaction.path, transaction.overwrite);
  if (status != StatusCode::Success) {
    placement.Close();
    NV_RETURN_TRACED(status == StatusCode::AlreadyExists ? StatusCode::AlreadyExists
                                                          : StatusCode::ProcessingFailed);
  }
  struct stat placed {};
  const int fd = placement.FinalFile().Descriptor();
  if (fstat(fd, &placed) != 0 || fchmod(fd, (placed.st_mode & 07777) | S_IXUSR) != 0) {
    const int error = errno;
    placement.Close();
    NV_RETURN_SYSTEM(StatusCode::ProcessingFailed, error);
  }
  placement.Close();
  return StatusCode::Success;
}

StatusCode Download(PutFileTransaction& transaction) {
  const StatusCode status = PutFileRun(transaction);
  if (status != StatusCode::Success)
    NV_LOG(LogInfo, "Processing file [%s] failed: %s", transaction.path.c_str(), StatusCode::GetName(status));
  return status;
}

}  // namespace PutFileResponseAction
