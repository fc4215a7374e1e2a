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

// Closes the descriptor of one checked folder.
struct CheckedFolderFd {
  int fd = -1;
  CheckedFolderFd() = default;
  explicit CheckedFolderFd(int descriptor) : fd(descriptor) {}
  CheckedFolderFd(const CheckedFolderFd&) = delete;
  CheckedFolderFd& operator=(const CheckedFolderFd&) = delete;
  CheckedFolderFd& operator=(CheckedFolderFd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  ~CheckedFolderFd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr mode_t kOpenToOthers = S_IWGRP | S_IWOTH;

// Opens one component below `parent` without following a link. ENOENT is left in errno for
// the caller that may create the folder.
StatusCode OpenFolderBelow(int parent, const std::string& name, const std::string& path,
                           CheckedFolderFd& out, struct stat& info) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat link {};
    if (error == ENOTDIR || error == ELOOP) {
      if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
        NV_LOG(LogError, "%s is a symbolic link: refusing to start", path.c_str());
      else
        NV_LOG(LogError, "%s is not a folder", path.c_str());
      NV_RETURN_SYSTEM(StatusCode::InvalidFile, error);
    }
    if (error != ENOENT) NV_LOG(LogError, "Unable to check folder %s", path.c_str());
    NV_RETURN_SYSTEM(StatusCode::NotFound, error);
  }
  out = CheckedFolderFd(fd);
  if (::fstat(fd, &info) != 0) {
    NV_LOG(LogError, "Unable to check folder %s", path.c_str());
    NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  }
  if (info.st_uid != 0) {
    NV_LOG(LogError, "Folder %s belongs to uid %u, not root: refusing to start", path.c_str(),
           static_cast<unsigned>(info.st_uid));
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  return StatusCode::Success;
}

// Another user who may write a folder could swap what lies below it, unless the folder is
// sticky and the entry below is root's.
StatusCode RefuseOpenAncestor(const std::string& path, const struct stat& info) {
  if ((info.st_mode & kOpenToOthers) == 0 || (info.st_mode & S_ISVTX) != 0) return StatusCode::Success;
  NV_LOG(LogError, "Folder %s is writable by group or others (%04o): refusing to start", path.c_str(),
         static_cast<unsigned>(info.st_mode & 07777));
  NV_RETURN_TRACED(StatusCode::NotPermitted);
}

StatusCode TightenCheckedFolder(const CheckedFolderFd& folder, const std::string& path,
                                const struct stat& info) {
  if ((info.st_mode & kOpenToOthers) == 0) return StatusCode::Success;
  const mode_t tightened = info.st_mode & 07777 & ~kOpenToOthers;
  if (::fchmod(folder.fd, tightened) != 0) {
    NV_LOG(LogError, "Unable to tighten folder %s", path.c_str());
    NV_RETURN_SYSTEM(StatusCode::SetPermissionsFailed, errno);
  }
  NV_LOG(LogWarning, "Folder %s was writable by group or others; it is now %04o", path.c_str(),
         static_cast<unsigned>(tightened));
  return StatusCode::Success;
}

// Walks the install folder from "/" one component at a time; `folder` ends open on it.
StatusCode OpenInstallFolder(const std::string& install, CheckedFolderFd& folder) {
  if (install.empty() || install.front() != '/') {
    NV_LOG(LogError, "The install folder %s is not an absolute path", install.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  CheckedFolderFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (current.fd < 0 || ::fstat(current.fd, &info) != 0) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  std::string path = "/";
  if (info.st_uid != 0) {
    NV_LOG(LogError, "Folder / belongs to uid %u, not root: refusing to start",
           static_cast<unsigned>(info.st_uid));
    NV_RETURN_TRACED(StatusCode::NotPermitted);
  }
  size_t position = 1;
  while (position < install.size()) {
    size_t next = install.find('/', position);
    if (next == std::string::npos) next = install.size();
    const std::string name = install.substr(position, next - position);
    position = next + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      NV_LOG(LogError, "The install folder %s climbs with '..'", install.c_str());
      NV_RETURN_TRACED(StatusCode::InvalidParameter);
    }
    StatusCode status = RefuseOpenAncestor(path, info);
    if (status != StatusCode::Success) return status;
    path += name + "/";
    CheckedFolderFd below;
    status = OpenFolderBelow(current.fd, name, path, below, info);
    if (status != StatusCode::Success) {
      if (SystemStatus::Get() == ENOENT) {
        NV_LOG(LogError,
               "Unable to check folder %s: it does not exist. Install the service first "
               "(norvane-endpoint install --resources PACKAGE.zip), or try it from the source "
               "tree with make run",
               path.c_str());
      }
      return status;
    }
    current = std::move(below);
  }
  const StatusCode status = TightenCheckedFolder(current, path, info);
  if (status != StatusCode::Success) return status;
  folder = std::move(current);
  return StatusCode::Success;
}

// A folder below a checked one, made owner-only when missing and allowed to be.
StatusCode SecureFolderBelow(const CheckedFolderFd& parent, const std::string& name, const std::string& path,
                             bool create, CheckedFolderFd& folder) {
  struct stat info {};
  StatusCode status = OpenFolderBelow(parent.fd, name, path, folder, info);
  if (status == StatusCode::NotFound && SystemStatus::Get() == ENOENT) {
    if (!create) return StatusCode::Success;
    if (::mkdirat(parent.fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      NV_LOG(LogError, "Unable to create directory %s", path.c_str());
      NV_RETURN_SYSTEM(StatusCode::InstallationUnableToCreateRequiredDirectoriesToContinue, errno);
    }
    status = OpenFolderBelow(parent.fd, name, path, folder, info);
  }
  if (status != StatusCode::Success) return status;
  return TightenCheckedFolder(folder, path, info);
}

std::mutex gLockMutex;
int gLockFd = -1;

}  // namespace

StatusCode SecureFolders() {
  const std::string install = InstallLib::GetInstallDirectory();
  CheckedFolderFd installFolder;
  StatusCode status = OpenInstallFolder(install, installFolder);
  if (status != StatusCode::Success) return status;
  const std::string root = install.back() == '/' ? install : install + "/";
  CheckedFolderFd state;
  CheckedFolderFd cache;
  CheckedFolderFd vault;
  status = SecureFolderBelow(installFolder, "state", root + "state/", true, state);
  if (status == StatusCode::Success)
    status = SecureFolderBelow(installFolder, "cache", root + "cache/", true, cache);
  if (status == StatusCode::Success)
    status = SecureFolderBelow(state, "vault", root + "state/vault/", false, vault);
  return status;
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
