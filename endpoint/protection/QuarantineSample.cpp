#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "ExclusiveFile.h"
#include "File.h"
#include "FileScoreShared.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "QuarantineMetadata.h"
#include "TraceStatus.h"

namespace PosixQuarantineManager {

namespace {

// Copies the entry, named inside its folder without following links, to a sample file that
// must not exist yet, and undoes its transform there.
StatusCode WriteQuarantineSample(const QuarantineRecord& record, const std::string& samplePath,
                       bool& created) {
  const std::filesystem::path entry(record.quarantinePath);
  File folder;
  const int folderFd =
      open(entry.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  folder.Attach(folderFd);
  File source;
  const int sourceFd =
      openat(folderFd, entry.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (sourceFd < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  source.Attach(sourceFd);
  File sample;
  const int sampleFd =
      open(samplePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (sampleFd < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  created = true;
  sample.Attach(sampleFd);
  struct stat st;
  if (fstat(sourceFd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ExclusiveFile::CopyContent(source, sample) != StatusCode::Success)
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  const StatusCode status = RecoverContent(record, sample);
  if (status == StatusCode::UnexpectedFailure)
    NV_LOG(LogError, "Unknown obfuscation version %d for %s", record.obfuscationVersion,
           record.quarantinePath.c_str());
  if (status == StatusCode::HashMismatch)
    NV_LOG(LogError, "Could not extract %s because file was corrupted and could not be restored.",
           record.quarantinePath.c_str());
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

}  // namespace

StatusCode ExtractSample(const std::string& requestedPath, const std::string& samplePath,
                         DigestSet& hashes, std::string& originalPath) {
  ReadLocked published(FileScore::ManagerLock());
  QuarantineManager* manager = QuarantineManager::Published();
  if (manager == nullptr) NV_RETURN_TRACED(StatusCode::NotInitialized);
  if (requestedPath.find(kDirectoryName) == std::string::npos)
    NV_RETURN_TRACED(StatusCode::ExistingEndpointFileIsFromUnknownPublisher);
  struct stat st;
  if (lstat(requestedPath.c_str(), &st) != 0) NV_RETURN_TRACED(StatusCode::NotFound);
  if (lstat(samplePath.c_str(), &st) == 0) NV_RETURN_TRACED(StatusCode::AlreadyExists);

  ScopedLock held(manager->Lock());
  std::vector<std::shared_ptr<QuarantineRecord>> records;
  StatusCode status = LoadVolumeQuarantine(manager->Finder(), records);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  for (const auto& record : records) {
    if (record->quarantinePath != requestedPath) continue;
    hashes = QuarantineMetadata::GetAlertFileHashes(*record);
    originalPath = QuarantineMetadata::GetAlertFilePath(*record);
    bool created = false;
    status = WriteQuarantineSample(*record, samplePath, created);
    if (status != StatusCode::Success) {
      // Only a sample this call created is removed.
      if (created) unlink(samplePath.c_str());
      NV_RETURN_TRACED(status);
    }
    return StatusCode::Success;
  }
  NV_RETURN_TRACED(StatusCode::ExistingEndpointFileIsFromUnknownPublisher);
}

}  // namespace PosixQuarantineManager
