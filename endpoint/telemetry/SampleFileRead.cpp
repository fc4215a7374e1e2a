#include "SampleFileRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "TraceStatus.h"

namespace SampleFileRead {

namespace {

class SampleDescriptor {
 public:
  explicit SampleDescriptor(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {}
  ~SampleDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  SampleDescriptor(const SampleDescriptor&) = delete;
  SampleDescriptor& operator=(const SampleDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

StatusCode RegularSizeOf(int fd, uint64_t& size) {
  struct stat info{};
  if (fd < 0 || fstat(fd, &info) != 0) NV_RETURN_TRACED(StatusCode::IoError);
  if (!S_ISREG(info.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidFile);
  size = static_cast<uint64_t>(info.st_size);
  return StatusCode::Success;
}

}  // namespace

StatusCode RegularFileSize(const std::string& path, uint64_t& size) {
  SampleDescriptor fd(path);
  if (fd.Get() < 0) NV_RETURN_TRACED(StatusCode::IoError);
  return RegularSizeOf(fd.Get(), size);
}

StatusCode ReadRange(const std::string& path, uint64_t offset, uint64_t length, uint64_t maxSize,
                     Buffer& out) {
  out.Clear();
  SampleDescriptor fd(path);
  if (fd.Get() < 0) NV_RETURN_TRACED(StatusCode::IoError);
  uint64_t size = 0;
  const StatusCode regular = RegularSizeOf(fd.Get(), size);
  if (regular != StatusCode::Success) return regular;
  if (offset > size) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const uint64_t available = size - offset;
  const uint64_t wanted = length == 0 ? available : length;
  if (wanted > maxSize) NV_RETURN_TRACED(StatusCode::TooBig);
  if (wanted > available) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  out.Resize(static_cast<size_t>(wanted));
  uint64_t done = 0;
  while (done < wanted) {
    const ssize_t got = pread(fd.Get(), out.GetData() + done, static_cast<size_t>(wanted - done),
                              static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      out.Clear();
      NV_RETURN_TRACED(StatusCode::IoError);
    }
    done += static_cast<uint64_t>(got);
  }
  return StatusCode::Success;
}

}  // namespace SampleFileRead
