#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <filesystem>
#include <vector>

#include "Buffer.h"
#include "ExclusiveFile.h"
#include "File.h"
#include "FileScoreShared.h"
#include "PosixQuarantineManager.h"
#include "QuarantineManager.h"
#include "QuarantineMetadata.h"
#include "TraceStatus.h"

namespace {

// Reads the extended attributes of the open file into the record, in list order.
StatusCode ReadQuarantineAttributes(int fd, QuarantineRecord& record) {
  const ssize_t size = flistxattr(fd, nullptr, 0);
  if (size <= 0) return StatusCode::Success;
  std::vector<char> names;
  try {
    names.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  }
  if (flistxattr(fd, names.data(), names.size()) != size) return StatusCode::Success;
  for (size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty()) continue;
    NV_LOG(LogDebug, "Found xattr %s", name.c_str());
    std::string value;
    const ssize_t length = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (length > 0) {
      value.resize(static_cast<size_t>(length));
      const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
      value.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    record.attributes[name] = std::move(value);
  }
  return StatusCode::Success;
}

}  // namespace

StatusCode QuarantineManager::Quarantine(QuarantineRecord& record) {
  auto exclusive = ExclusiveFile::Create();
  ScopedLock held(managerLock_);
  File directory;
  // Whatever the outcome, a copy that was not moved goes.
  struct CloseOnExit {
    ExclusiveFile& file;
    ~CloseOnExit() { file.Close(); }
  } closeOnExit{*exclusive};

  if (!IsAvailable()) NV_RETURN_TRACED(StatusCode::InvalidState);
  const std::string path = QuarantineMetadata::GetAlertFilePath(record);
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  NV_LOG(LogDebug, "Attempting to quarantine file: %s", path.c_str());
  {
    File opened;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    opened.Attach(fd);
    if (fstat(fd, &st) != 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    if (!S_ISREG(st.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidType);
    record.mode = st.st_mode;
    record.uid = st.st_uid;
    record.gid = st.st_gid;
    record.device = st.st_dev;
    record.inode = st.st_ino;
    StatusCode status = ReadQuarantineAttributes(fd, record);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  }

  std::string mount;
  StatusCode status = finder_->FindVolume(path, mount);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const std::string quarantineDirectory =
      (std::filesystem::path(mount) / PosixQuarantineManager::kDirectoryName).string();
  struct stat directoryInfo;
  status = PosixQuarantineManager::OpenQuarantineDirectory(quarantineDirectory, directory,
                                                           directoryInfo);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (!IsAvailable()) NV_RETURN_TRACED(StatusCode::InvalidState);

  status = exclusive->SetDestinationDirectory(quarantineDirectory, directory.Descriptor());
  if (status == StatusCode::Success) status = exclusive->SetFinalDirectory(directory.Descriptor());
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  if (record.classifiedDevice == 0 && record.classifiedInode == 0) {
    NV_LOG(LogInfo,
           "Not quarantining [%s]: the alert does not identify the file that was classified",
           path.c_str());
    NV_RETURN_TRACED(StatusCode::NotFound);
  }
  if (record.classifiedDevice != record.device || record.classifiedInode != record.inode) {
    NV_LOG(LogInfo,
           "Not quarantining [%s]: the file is not the one that was classified (device %" PRIu64
           ", inode %" PRIu64 " when classified; device %" PRIu64 ", inode %" PRIu64 " now)",
           path.c_str(), record.classifiedDevice, record.classifiedInode, record.device,
           record.inode);
    NV_RETURN_TRACED(StatusCode::NotFound);
  }

  // The alert carries MD5 and SHA-1 only when file scoring's settings say so; the hashes are of
  // the bytes copied, which is what is quarantined.
  // The copy is written in its stored form, so a transform failure leaves the file in place.
  const FileScore::HashSettings settings = FileScore::GetHashSettings();
  const ExclusiveFile::BlockTransform transform = PosixQuarantineManager::ContentTransform();
  DigestSet hashes;
  status = exclusive->OpenSource(path);
  if (status == StatusCode::Success)
    status = exclusive->Copy(path, record.classifiedDevice, record.classifiedInode, &hashes,
                             settings.withMd5, settings.withSha1, &transform);
  if (status == StatusCode::Success)
    status = exclusive->GetSourceDirectoryIdentity(record.directoryDevice, record.directoryInode);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  record.onQuarantineVolume = static_cast<uint64_t>(directoryInfo.st_dev) == record.directoryDevice;
  record.obfuscationVersion = 2;

  status = QuarantineMetadata::SetAlertFileHashes(record, hashes);
  if (status == StatusCode::Success)
    status = QuarantineMetadata::ExtractMetadata(record, quarantineDirectory);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);

  const std::string name = std::filesystem::path(record.quarantinePath).filename().string();
  struct stat existing;
  if (fstatat(directory.Descriptor(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    NV_LOG(LogWarning, "File already quarantined, removing/overwriting quarantined file: %s",
           path.c_str());
    unlinkat(directory.Descriptor(), name.c_str(), 0);
  }
  status = exclusive->Move(record.quarantinePath);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  exclusive->Close();
  Buffer key;
  status = sidecarKeys_.Get(key);
  if (status == StatusCode::Success) status = QuarantineMetadata::Write(record, key);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  NV_LOG(LogDebug, "Successfully quarantined file: %s", path.c_str());
  return StatusCode::Success;
}
