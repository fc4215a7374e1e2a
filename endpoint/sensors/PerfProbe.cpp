#include "PerfProbe.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "StringTo.h"
#include "TraceStatus.h"

namespace {

constexpr uint64_t kTraceFsReadLimit = 1ull << 30;
constexpr uint64_t kFormatTextLimit = 1ull << 20;

std::string TrimProbeText(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The decimal number at `at` up to the next ';'.
bool ParseFormatNumber(const std::string& text, size_t at, int64_t& value) {
  const size_t end = text.find(';', at);
  if (end == std::string::npos || end == at) {
    return false;
  }
  const std::string digits = text.substr(at, end - at);
  char* stop = nullptr;
  errno = 0;
  const long long parsed = strtoll(digits.c_str(), &stop, 10);
  if (errno != 0 || stop == digits.c_str() || *stop != '\0' || parsed < INT32_MIN ||
      parsed > INT32_MAX) {
    return false;
  }
  value = parsed;
  return true;
}

bool FormatValueAfter(const std::string& text, size_t from, const char* marker, int64_t& value) {
  const size_t at = text.find(marker, from);
  return at != std::string::npos && ParseFormatNumber(text, at + strlen(marker), value);
}

}  // namespace

StatusCode ReadTraceFsText(const std::string& path, std::string& text, uint64_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  }
  text.clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      close(fd);
      NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error);
    }
    if (n == 0) {
      break;
    }
    if (text.size() + static_cast<size_t>(n) > limit) {
      close(fd);
      NV_RETURN_TRACED(StatusCode::DataSizeIncorrect);
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return StatusCode::Success;
}

bool RawRecord::ReadAt(uint64_t at, void* out, uint64_t length) const {
  if (data == nullptr || at > size || length > size - at) {
    return false;
  }
  memcpy(out, data + at, length);
  return true;
}

StatusCode WriteTraceFsFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  }
  const ssize_t written = write(fd, text.data(), text.size());
  const int error = errno;
  close(fd);
  if (written < 0) {
    NV_LOG(LogError, "Failed to write: (%s)", text.c_str());
    NV_RETURN_SYSTEM(StatusCode::FileWriteFailed, error);
  }
  if (static_cast<size_t>(written) != text.size()) {
    NV_RETURN_TRACED(StatusCode::FileWriteFailed);
  }
  return StatusCode::Success;
}

KprobeSystem KprobeSystem::Host() {
  KprobeSystem s;
  s.statfsCall = [](const char* path, struct statfs* out) { return ::statfs(path, out); };
  s.mountDebugfs = [](const char* target) { return ::mount("none", target, "debugfs", 0, nullptr); };
  s.umount = [](const char* target) { return ::umount(target); };
  s.write = WriteTraceFsFile;
  s.hasExecveat = [] {
    const long rc = syscall(SYS_execveat, -1, "", nullptr, nullptr, 0);
    return !(rc < 0 && errno == ENOSYS);
  };
  return s;
}

StatusCode ParseFirstFieldOffset(const std::string& format, int64_t& offset) {
  if (format.size() > kFormatTextLimit) {
    NV_RETURN_TRACED(StatusCode::DataSizeIncorrect);
  }
  const size_t blank = format.find("\n\n");
  int64_t value = 0;
  if (blank == std::string::npos || !FormatValueAfter(format, blank, ";\toffset:", value)) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  if (value < 8 || value > 4096) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  offset = value;
  return StatusCode::Success;
}

StatusCode ParseReturnKind(const std::string& format, ReturnKind& kind) {
  if (format.size() > kFormatTextLimit) {
    NV_RETURN_TRACED(StatusCode::DataSizeIncorrect);
  }
  const size_t rv = format.find("rv;\t");
  if (rv == std::string::npos) {
    if (format.find("TCP_CLOSE_RET") != std::string::npos) {
      kind = ReturnKind::NoValue;
      return StatusCode::Success;
    }
    NV_LOG(LogError, "Failed to parse: %s", format.c_str());
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  int64_t size = 0;
  int64_t isSigned = 0;
  if (!FormatValueAfter(format, rv, ";\tsize:", size) || (size != 4 && size != 8) ||
      !FormatValueAfter(format, rv, ";\tsigned:", isSigned) || (isSigned != 0 && isSigned != 1)) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  kind = static_cast<ReturnKind>((size == 4 ? 4 : 6) + isSigned);
  return StatusCode::Success;
}

bool ListsDefinition(const std::string& listing, const std::string& definition) {
  const std::string wanted = TrimProbeText(definition);
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) {
      end = listing.size();
    }
    if (TrimProbeText(listing.substr(start, end - start)) == wanted) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

PerfProbe::PerfProbe(const ProbeDefinition& definition, std::shared_ptr<const KprobeSystem> system,
                     std::string tracefsRoot, bool taskFlag)
    : system_(std::move(system)),
      root_(std::move(tracefsRoot)),
      eventDir_(definition.eventDir),
      filter_(definition.filter),
      definition_(definition.activeDefinition),
      removalText_(definition.removalText),
      handler_(definition.handler),
      taskFlag_(taskFlag) {}

PerfProbe::~PerfProbe() {
  if (!IsTracepoint() && defined_) {
    const StatusCode status = system_->write(Path("kprobe_events"), removalText_);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
    }
  }
}

bool PerfProbe::Valid() const {
  if (eventDir_.empty()) {
    return false;
  }
  return IsTracepoint() || (!removalText_.empty() && handler_ != nullptr);
}

std::string PerfProbe::Path(const std::string& name) const { return root_ + "/" + name; }

StatusCode PerfProbe::Prepare() {
  const StatusCode status = PrepareSteps();
  if (status != StatusCode::Success && !IsTracepoint() && Valid()) {
    const StatusCode removed = system_->write(Path("kprobe_events"), removalText_);
    if (removed != StatusCode::Success) {
      NV_TRACE_CLEANUP(removed);
    }
    defined_ = false;
  }
  return status;
}

StatusCode PerfProbe::ReadFormat(std::string& format) const {
  return ReadTraceFsText(Path(eventDir_ + "/format"), format, kTraceFsReadLimit);
}

StatusCode PerfProbe::PrepareSteps() {
  if (!Valid()) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  const std::string idPath = Path(eventDir_ + "/id");
  if (!IsTracepoint()) {
    bool reuse = false;
    if (access(idPath.c_str(), F_OK) == 0) {
      // Reused only when the kernel lists exactly our definition; a leftover with other
      // arguments is replaced.
      std::string listing;
      reuse = ReadTraceFsText(Path("kprobe_events"), listing, kTraceFsReadLimit) == StatusCode::Success &&
              ListsDefinition(listing, definition_);
      if (!reuse) {
        const StatusCode removed = system_->write(Path("kprobe_events"), removalText_);
        if (removed != StatusCode::Success) {
          NV_RETURN_TRACED(removed);
        }
      }
    }
    defined_ = true;
    if (!reuse) {
      StatusCode status = system_->write(Path("kprobe_events"), definition_);
      if (!filter_.empty()) {
        const StatusCode filtered = system_->write(Path(eventDir_ + "/filter"), filter_);
        if (status == StatusCode::Success) {
          status = filtered;
        }
      }
      if (status != StatusCode::Success) {
        return status;
      }
    }
  }
  std::string idText;
  StatusCode status = ReadTraceFsText(idPath, idText, kTraceFsReadLimit);
  if (status != StatusCode::Success) {
    return status;
  }
  uint32_t id = 0;
  const std::string idDigits = TrimProbeText(idText);
  if (string_to_u32(idDigits.data(), idDigits.size(), &id) != StatusCode::Success) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  tracepointId_ = id;
  std::string format;
  if (firstFieldOffset_ == -1) {
    status = ReadFormat(format);
    if (status == StatusCode::Success) {
      status = ParseFirstFieldOffset(format, firstFieldOffset_);
    }
    if (status != StatusCode::Success) {
      return status;
    }
  }
  if (kind_ == ReturnKind::Unknown) {
    if (IsTracepoint() || definition_[0] != 'r') {
      kind_ = ReturnKind::Entry;
    } else {
      if (format.empty()) {
        status = ReadFormat(format);
        if (status != StatusCode::Success) {
          return status;
        }
      }
      status = ParseReturnKind(format, kind_);
      if (status != StatusCode::Success) {
        return status;
      }
    }
  }
  if (tracepointId_ == 0) {
    NV_RETURN_TRACED(StatusCode::UnexpectedFailure);
  }
  return StatusCode::Success;
}
