#include "FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "TraceStatus.h"

namespace FileSystem {

StatusCode StatPath(const std::string& path, FileInfo& info, bool withTimes, int descriptor) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (descriptor >= 0) {
    info.path = path;
    return StatDescriptor(descriptor, info, withTimes);
  }
  // O_PATH reaches the inode without opening the file itself: a FIFO without a writer or a
  // device cannot hold the caller up or be set off by the open.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::FailedToResolveFilePath, errno);
  info.path = path;
  const StatusCode status = StatDescriptor(fd, info, withTimes);
  close(fd);
  return status;
}

namespace {

void Describe(const struct stat& st, const timespec& observed, FileInfo& info, bool withTimes) {
  info.mode = st.st_mode;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  if (S_ISDIR(st.st_mode)) {
    info.size = 0;
    if (info.path.empty() || info.path.back() != '/') info.path.push_back('/');
  } else {
    info.size = static_cast<uint64_t>(st.st_size);
  }
  if (withTimes) {
    info.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    info.accessed = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
    info.changed = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    info.observed = {observed.tv_sec, observed.tv_nsec};
  }
}

}  // namespace

StatusCode StatDescriptor(int descriptor, FileInfo& info, bool withTimes) {
  if (descriptor < 0) NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  struct stat st;
  timespec observed{};
  if (withTimes) clock_gettime(CLOCK_REALTIME_COARSE, &observed);
  if (fstat(descriptor, &st) != 0) {
    const int error = errno;
    NV_RETURN_SYSTEM(error == ENOENT ? StatusCode::FailedToResolveFilePath
                                     : StatusCode::InvalidParameter,
                     error);
  }
  Describe(st, observed, info, withTimes);
  return StatusCode::Success;
}

StatusCode StatPathOnce(const std::string& path, FileInfo& info, bool withTimes) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  struct stat st;
  timespec observed{};
  if (withTimes) clock_gettime(CLOCK_REALTIME_COARSE, &observed);
  if (stat(path.c_str(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::FailedToResolveFilePath, errno);
  info.path = path;
  Describe(st, observed, info, withTimes);
  return StatusCode::Success;
}

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// The coarsest step of a file system with fractions that the rule allows for.
constexpr int64_t kFineStepNanoseconds = 1000000;

int64_t NanosecondsOf(const FileInfo::Time& time) {
  return time.seconds * kNanosecondsPerSecond + time.nanoseconds;
}

}  // namespace

bool ChangeSettled(const FileInfo::Time& changed, const FileInfo::Time& observed) {
  if (changed.nanoseconds == 0) return observed.seconds >= changed.seconds + 2;
  return NanosecondsOf(observed) - NanosecondsOf(changed) > kFineStepNanoseconds;
}

int64_t MillisecondsUntilSettled(const FileInfo::Time& changed, const FileInfo::Time& observed) {
  if (ChangeSettled(changed, observed)) return 0;
  if (changed.nanoseconds == 0) return 2000;
  const int64_t missing = kFineStepNanoseconds - (NanosecondsOf(observed) - NanosecondsOf(changed));
  return missing / 1000000 + 1;
}

}  // namespace FileSystem
