#include "ReplaceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "TraceStatus.h"

namespace ServiceFiles {

StatusCode ReplaceFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, errno);
  size_t done = 0;
  int error = 0;
  while (done < content.size()) {
    ssize_t written = ::write(fd, content.data() + done, content.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(written);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, error);
  }
  return StatusCode::Success;
}

}  // namespace ServiceFiles
