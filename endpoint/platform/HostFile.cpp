#include "HostFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "SystemStatus.h"

namespace HostFile {

StatusCode ReadText(const std::string& path, uint64_t maxSize, std::string& content) {
  content.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::InvalidFile);
    return StatusCode::InvalidFile;
  }
  StatusCode status = StatusCode::Success;
  size_t used = 0;
  content.resize(65536);
  while (true) {
    if (used == content.size()) content.resize(content.size() * 2);
    ssize_t count = read(fd, content.data() + used, content.size() - used);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      SystemStatus::Set(errno);
      status = StatusCode::IoError;
      NV_TRACE_SYSTEM(status);
      break;
    }
    if (count == 0) break;
    used += static_cast<size_t>(count);
    if (used > maxSize) {
      status = StatusCode::TooBig;
      NV_TRACE_CLEANUP(status);
      break;
    }
  }
  close(fd);
  content.resize(status == StatusCode::Success ? used : 0);
  return status;
}

}  // namespace HostFile
