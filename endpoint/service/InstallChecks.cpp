#include "InstallChecks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "InstallPaths.h"
#include "TraceStatus.h"

namespace InstallChecks {

namespace {

constexpr const char* kLockName = "NorvaneEndpointService.lock";

StatusCode SecureFolder(const std::string& path, bool mustExist) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (!mustExist && errno == ENOENT) return StatusCode::Success;
    NV_LOG(LogError, "Unable to check folder %s", path.c_str());
    NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    NV_LOG(LogError, "%s is not a folder", path.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  }
  if (info.st_uid != 0) {
    NV_LOG(LogError, "Folder %s belongs to uid %u, not root: refusing to start", path.c_str(),
           static_cast<unsigned>(info.st_uid));
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const mode_t tightened = info.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (::chmod(path.c_str(), tightened) != 0) {
      NV_LOG(LogError, "Unable to tighten folder %s", path.c_str());
      NV_RETURN_SYSTEM(StatusCode::SetPermissionsFailed, errno);
    }
    NV_LOG(LogWarning, "Folder %s was writable by group or others; it is now %04o", path.c_str(),
           static_cast<unsigned>(tightened));
  }
  return StatusCode::Success;
}

std::mutex gLockMutex;
int gLockFd = -1;

}  // namespace

StatusCode SecureFolders() {
  // Made here owner-only when missing.
  const std::string state = InstallLib::GetStateDirectory();
  const std::string cache = InstallLib::GetCacheDirectory();
  const struct {
    std::string path;
    bool mustExist;
  } folders[] = {
      {InstallLib::GetInstallDirectory(), true},
      {state, true},
      {cache, true},
      {state + "vault", false},
  };
  for (const auto& folder : folders) {
    const StatusCode status = SecureFolder(folder.path, folder.mustExist);
    if (status != StatusCode::Success) return status;
  }
  return StatusCode::Success;
}

StatusCode TakeInstanceLock() {
  std::lock_guard<std::mutex> hold(gLockMutex);
  if (gLockFd >= 0) return StatusCode::Success;
  const std::string path = InstallLib::GetCacheDirectory() + kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    NV_LOG(LogError, "Unable to open the service lock file %s", path.c_str());
    NV_RETURN_SYSTEM(StatusCode::OpenFileFailed, errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    NV_LOG(LogError, "Unable to use the service lock file %s", path.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      NV_LOG(LogInfo,
             "Service comms socket cannot be created, valid server already exists. Is Zivededi "
             "already running?");
      NV_RETURN_TRACED(StatusCode::AlreadyRunning);
    }
    NV_RETURN_SYSTEM(StatusCode::ErrorLockingResource, error);
  }
  gLockFd = fd;
  return StatusCode::Success;
}

void ReleaseInstanceLock() {
  std::lock_guard<std::mutex> hold(gLockMutex);
  if (gLockFd < 0) return;
  ::close(gLockFd);
  gLockFd = -1;
}

}  // namespace InstallChecks
