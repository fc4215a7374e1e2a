#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

namespace {

// Not world-writable, nor readable by others: anyone who can open the file can flock it and
// hold off the agent.
constexpr mode_t kLockFileMode = 0600;

StatusCode FlockStatus(int error) {
  switch (error) {
    case EINTR: return StatusCode::ProcessingWasInterrupted;
    case EBADF: return StatusCode::InvalidFile;
    case EWOULDBLOCK: return StatusCode::RequestedResourceIsAlreadyLocked;
    case EINVAL: return StatusCode::InvalidOperation;
    case ENOLCK: return StatusCode::OutOfMemory;
    default: return StatusCode::ExternalFailure;
  }
}

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() { Unlock(); }

void FileLock::Open(std::unique_ptr<FileLock>& holder, const std::string& path) {
  holder.reset();
  holder = std::make_unique<FileLock>(path);
}

void FileLock::Release(std::unique_ptr<FileLock>& holder) { holder.reset(); }

StatusCode FileLock::Lock(bool exclusive, bool wait) {
  if (file_.IsOpen()) {
    NV_TRACE_RETURN(StatusCode::RequestedResourceIsAlreadyLocked);
    return StatusCode::RequestedResourceIsAlreadyLocked;
  }
  if (exclusive) {
    rwLock_.WriteLock();
  } else {
    rwLock_.ReadLock();
  }

  StatusCode status = StatusCode::Success;
  struct stat st;
  if (path_.empty()) {
    status = StatusCode::InvalidFile;
    NV_TRACE_CLEANUP(status);
  } else if (lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    status = StatusCode::InvalidType;
    NV_TRACE_CLEANUP(status);
  } else if ((status = file_.OpenWrite(path_, O_RDONLY, false, kLockFileMode)) != 0) {
    NV_TRACE_CLEANUP(status);
  } else if (flock(file_.Descriptor(), (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB)) !=
             0) {
    const int error = errno;
    status = FlockStatus(error);
    if (error == EWOULDBLOCK) {
      NV_TRACE_CLEANUP(status);
    } else {
      SystemStatus::Set(error);
      NV_TRACE_SYSTEM(status);
    }
  }
  if (status != 0) {
    file_.Close();
    rwLock_.Unlock();
  }
  return status;
}

void FileLock::Unlock() {
  if (!file_.IsOpen()) return;
  if (flock(file_.Descriptor(), LOCK_UN) != 0) {
    const int error = errno;
    SystemStatus::Set(error);
    NV_TRACE_SYSTEM(FlockStatus(error));
  }
  file_.Close();
  rwLock_.Unlock();
}
