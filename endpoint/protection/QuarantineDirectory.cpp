#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Buffer.h"
#include "Dir.h"
#include "ExclusiveFile.h"
#include "File.h"
#include "PosixQuarantineManager.h"
#include "QuarantineMetadata.h"
#include "TraceStatus.h"
#include "VolumeFinder.h"

namespace {

int OpenQuarantineFolder(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Only root could have made it: a file or sidecar that another user could plant or link there
// would otherwise be restored as root, set-id bits and capabilities included.
bool WrittenByRootAlone(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1;
}

}  // namespace

namespace PosixQuarantineManager {

StatusCode OpenQuarantineDirectory(const std::string& path, File& directory, struct stat& info) {
  int fd = OpenQuarantineFolder(path);
  if (fd < 0 && errno == ENOENT) {
    if (File::CreateDirectory(path, 0700) != StatusCode::Success)
      NV_RETURN_TRACED(StatusCode::FailedToCreateQuarantineDirectory);
    fd = OpenQuarantineFolder(path);
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      NV_LOG(LogWarning,
             "Quarantine directory [%s] is not a directory (%s). Quarantine is unavailable for "
             "this volume until it is removed.",
             path.c_str(), ExclusiveFile::DescribeChange(path));
    }
    NV_RETURN_SYSTEM(StatusCode::FailedToCreateQuarantineDirectory, error);
  }
  directory.Attach(fd);
  if (fstat(fd, &info) != 0)
    NV_RETURN_SYSTEM(StatusCode::FailedToCreateQuarantineDirectory, errno);
  if (info.st_uid != 0) {
    NV_LOG(LogWarning,
           "Quarantine directory [%s] is owned by user %u, not root. Quarantine is unavailable "
           "for this volume until it is removed.",
           path.c_str(), static_cast<unsigned>(info.st_uid));
    directory.Close();
    NV_RETURN_TRACED(StatusCode::FailedToCreateQuarantineDirectory);
  }
  if ((info.st_mode & 07777) == 0700 && info.st_gid == 0) return StatusCode::Success;
  (void)fchmod(fd, 0700);
  (void)fchown(fd, 0, 0);
  if (fstat(fd, &info) != 0)
    NV_RETURN_SYSTEM(StatusCode::FailedToCreateQuarantineDirectory, errno);
  // A folder others may read or write would hand them the quarantined files.
  if ((info.st_mode & 07777) != 0700 || info.st_gid != 0) {
    NV_LOG(LogWarning,
           "Quarantine directory [%s] could not be reset to root's alone (group %u, mode %04o). "
           "Quarantine is unavailable for this volume until it is.",
           path.c_str(), static_cast<unsigned>(info.st_gid),
           static_cast<unsigned>(info.st_mode & 07777));
    directory.Close();
    NV_RETURN_TRACED(StatusCode::FailedToCreateQuarantineDirectory);
  }
  return StatusCode::Success;
}

StatusCode LoadVolumeQuarantine(VolumeFinder& finder,
                                std::vector<std::shared_ptr<QuarantineRecord>>& records) {
  std::vector<std::string> mounts;
  StatusCode status = finder.ListMountPoints(mounts);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  // Without a key no sidecar opens; each one still reports that it could not be loaded.
  Buffer key;
  QuarantineMetadata::SidecarKey(key);
  for (const std::string& mount : mounts) {
    const std::string folder = (std::filesystem::path(mount) / kDirectoryName).string();
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
      // Nothing there; a mount point that is a file (a container's bind-mounted /etc/hosts)
      // holds no folder either.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      NV_LOG(LogWarning,
             "Could not check the quarantine directory (%d). Quarantine will be unavailable for "
             "this volume until it can be checked: %s",
             errno, folder.c_str());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      NV_LOG(LogWarning,
             "Quarantine directory is not a directory. Quarantine will be unavailable for this "
             "volume until it is removed: %s",
             folder.c_str());
      continue;
    }
    if (st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
      NV_LOG(LogWarning,
             "Quarantine directory is not root's alone (owner %u, mode %04o); its files are "
             "not trusted: %s",
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
             folder.c_str());
      continue;
    }
    std::vector<std::string> files;
    if (Dir::List(folder, files, true) != StatusCode::Success) {
      NV_LOG(LogError, "Could not list files for quarantine directory: %s", folder.c_str());
      continue;
    }
    for (const std::string& file : files) {
      const std::string metadata = QuarantineMetadata::MetadataPath(file);
      if (file.size() >= strlen(QuarantineMetadata::kSuffix) &&
          file.compare(file.size() - strlen(QuarantineMetadata::kSuffix), std::string::npos,
                       QuarantineMetadata::kSuffix) == 0)
        continue;
      struct stat entry, sidecar;
      if (lstat(file.c_str(), &entry) != 0 || !WrittenByRootAlone(entry) ||
          (lstat(metadata.c_str(), &sidecar) == 0 && !WrittenByRootAlone(sidecar))) {
        NV_LOG(LogWarning, "Not trusting quarantined file that root alone did not write: %s",
               file.c_str());
        continue;
      }
      auto record = std::make_shared<QuarantineRecord>();
      if (QuarantineMetadata::Read(metadata, key, *record) != StatusCode::Success) {
        NV_LOG(LogError, "Could not load metadata from file: %s", metadata.c_str());
        continue;
      }
      records.push_back(std::move(record));
    }
  }
  return StatusCode::Success;
}

}  // namespace PosixQuarantineManager
