#include "KeptHostId.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "CryptoLib.h"
#include "Log.h"
#include "TraceStatus.h"

namespace KeptHostId {

namespace {

constexpr size_t kIdSize = 33;

std::mutex keptLock;
std::string* keptPath = nullptr;
// Said once per process and path: every key derivation asks for the id again.
bool told = false;

bool IsIdText(const char* text, size_t length) {
  if (length != kIdSize || text[kIdSize - 1] != '\n') return false;
  for (size_t i = 0; i + 1 < kIdSize; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) || isupper(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

// NotFound only when there is no file yet.
StatusCode ReadKept(const std::string& path, std::string& id) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) NV_RETURN_SYSTEM(StatusCode::NotFound, errno);
  struct stat info {};
  char text[kIdSize + 1];
  ssize_t length = -1;
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & 077) == 0) {
    length = read(fd, text, sizeof text);
  }
  if (fd >= 0) close(fd);
  if (length < 0 || !IsIdText(text, static_cast<size_t>(length))) {
    NV_LOG(LogError, "The host id file %s is not one the service made: refusing it", path.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidFile);
  }
  id.assign(text, kIdSize);
  return StatusCode::Success;
}

// Written whole under another name and linked into place, so that neither a crash nor a second
// process ever sees half an id, and the first one made stays the one kept.
StatusCode MakeKept(const std::string& path, bool& made) {
  uint8_t random[16];
  StatusCode status = CryptoLib::GetRandomBytes(random, sizeof random);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  char text[kIdSize + 1];
  for (size_t i = 0; i < sizeof random; ++i) snprintf(text + 2 * i, 3, "%02x", random[i]);
  text[kIdSize - 1] = '\n';
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, errno);
  // mkostemp makes the file 0600.
  const bool written = write(fd, text, kIdSize) == static_cast<ssize_t>(kIdSize) && fsync(fd) == 0;
  const int error = errno;
  close(fd);
  const bool linked = written && link(temporary.c_str(), path.c_str()) == 0;
  const int linkError = errno;
  unlink(temporary.c_str());
  if (!written) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, error);
  if (!linked && linkError != EEXIST) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, linkError);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    fsync(directory);
    close(directory);
  }
  made = linked;
  if (linked) {
    NV_LOG(LogWarning,
           "Neither the root device nor /etc/machine-id identifies this host: made a host id of its "
           "own in %s; what is stored under keys derived from it reads back only while that file "
           "is kept",
           path.c_str());
  }
  return StatusCode::Success;
}

}  // namespace

void SetPath(const std::string& path) {
  std::lock_guard<std::mutex> hold(keptLock);
  delete keptPath;
  keptPath = path.empty() ? nullptr : new std::string(path);
  told = false;
}

StatusCode Get(std::string& id) {
  std::lock_guard<std::mutex> hold(keptLock);
  if (keptPath == nullptr) NV_RETURN_TRACED(StatusCode::NotFound);
  StatusCode status = ReadKept(*keptPath, id);
  if (status == StatusCode::NotFound) {
    bool made = false;
    status = MakeKept(*keptPath, made);
    if (made) told = true;
    if (status == StatusCode::Success) status = ReadKept(*keptPath, id);
  }
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (!told) {
    NV_LOG(LogInfo,
           "Neither the root device nor /etc/machine-id identifies this host: using the host id "
           "kept in %s",
           keptPath->c_str());
    told = true;
  }
  return StatusCode::Success;
}

}  // namespace KeptHostId
