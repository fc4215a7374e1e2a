#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "ExclusiveFile.h"
#include "File.h"
#include "Hash.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "QuarantineMetadata.h"
#include "TraceStatus.h"

namespace PosixQuarantineManager {

namespace {

// Owner before mode, so that set-id bits survive; attributes last.
StatusCode RestoreFileDetails(File& restored, const QuarantineRecord& record,
                              const std::string& restorePath) {
  if (!restored.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const int fd = restored.Descriptor();
  struct stat st;
  if (fstat(fd, &st) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (!S_ISREG(st.st_mode)) {
    NV_LOG(LogInfo, "Refusing to restore permissions on [%s]: not a regular file",
           restorePath.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidType);
  }
  if (fchown(fd, record.uid, record.gid) != 0) {
    SystemStatus::Set(errno);
    NV_LOG(LogInfo, "Failed to restore quarantine file's owner");
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  if (fchmod(fd, record.mode & 07777) != 0) {
    SystemStatus::Set(errno);
    NV_LOG(LogInfo, "Failed to restore [%s] permissions", restorePath.c_str());
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  }
  for (const auto& [name, value] : record.attributes)
    (void)fsetxattr(fd, name.c_str(), value.data(), value.size(), 0);
  return StatusCode::Success;
}

}  // namespace

StatusCode Restore(QuarantineManager& manager, const std::shared_ptr<QuarantineRecord>& record) {
  auto exclusive = ExclusiveFile::Create();
  ScopedLock held(manager.Lock());
  struct CloseOnExit {
    ExclusiveFile& file;
    ~CloseOnExit() { file.Close(); }
  } closeOnExit{*exclusive};

  if (!record) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const std::string restorePath = QuarantineMetadata::GetAlertFilePath(*record);
  if (restorePath.empty() || record->quarantinePath.empty())
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  NV_LOG(LogInfo, "Attempting to restore quarantined file: %s", restorePath.c_str());

  const std::filesystem::path quarantinePath(record->quarantinePath);
  const std::string folder = quarantinePath.parent_path().string();
  const std::string name = quarantinePath.filename().string();
  if (folder.empty() || name.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);

  File directory;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      NV_LOG(LogWarning, "Not restoring %s: the quarantine directory [%s] is not a directory (%s)",
             restorePath.c_str(), folder.c_str(), ExclusiveFile::DescribeChange(folder));
    }
    NV_RETURN_SYSTEM(
        error == ENOENT ? StatusCode::NotFound : StatusCode::FailedToResolveFilePath, error);
  }
  directory.Attach(fd);
  struct stat entry;
  if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    NV_RETURN_SYSTEM(error == ENOENT ? StatusCode::NotFound : StatusCode::ExternalFailure, error);
  }
  if (!S_ISREG(entry.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidType);

  std::filesystem::path destination = std::filesystem::path(restorePath).parent_path();
  if (destination.empty()) destination = std::filesystem::path(restorePath).root_path();
  struct stat st;
  if (stat(destination.c_str(), &st) != 0) {
    NV_LOG(LogInfo, "Could not restore %s because destination folder no longer exists",
           destination.c_str());
    NV_RETURN_TRACED(StatusCode::FailedToResolveFilePath);
  }
  if (lstat(restorePath.c_str(), &st) == 0) {
    NV_LOG(LogInfo, "Could not restore %s because destination path already exists",
           restorePath.c_str());
    NV_RETURN_TRACED(StatusCode::AlreadyExists);
  }

  StatusCode status = exclusive->SetDestinationDirectory(folder, fd);
  if (status == StatusCode::Success) status = exclusive->OpenSource(fd, name);
  if (status == StatusCode::Success)
    status = exclusive->Copy(record->quarantinePath, entry.st_dev, entry.st_ino);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  // A content that does not check out keeps its entry, for a later try with the right key.
  status = RecoverContent(*record, exclusive->CopyFile());
  if (status == StatusCode::UnexpectedFailure)
    NV_LOG(LogError, "Unknown obfuscation version %d", record->obfuscationVersion);
  if (status == StatusCode::HashMismatch)
    NV_LOG(LogError, "Could not decrypt %s because file was corrupted and could not be restored.",
           restorePath.c_str());
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  status = exclusive->SetFinalDirectory(record->directoryDevice, record->directoryInode,
                                        record->onQuarantineVolume);
  if (status == StatusCode::Success) status = exclusive->Move(restorePath);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  StatusCode result = StatusCode::Success;
  status = File::Remove(record->metadataPath);
  if (status != StatusCode::Success && status != StatusCode::NotFound) {
    NV_LOG(LogError, "Failed to remove quarantine metadata file: %s", record->metadataPath.c_str());
    result = status;
  }
  if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    SystemStatus::Set(errno);
    NV_LOG(LogError, "Failed to remove quarantine file: %s", record->quarantinePath.c_str());
    result = StatusCode::IoError;
  }
  status = RestoreFileDetails(exclusive->FinalFile(), *record, restorePath);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (result == StatusCode::Success)
    NV_LOG(LogInfo, "Successfully Restored quarantined file: %s", restorePath.c_str());
  return result;
}

}  // namespace PosixQuarantineManager
