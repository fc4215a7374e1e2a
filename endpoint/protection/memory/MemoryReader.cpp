#include "MemoryReader.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include "Buffer.h"
#include "HostPaths.h"
#include "Log.h"
#include "TraceStatus.h"

namespace {

bool IsSkippedMapping(const std::string& path) {
  return strcasecmp(path.c_str(), "[vdso]") == 0 || strcasecmp(path.c_str(), "[vsyscall]") == 0;
}

const char* KindOfMapping(const ProcFile::MemoryRegion& entry) {
  if (entry.inode != 0) return "FILE";
  if (entry.path.rfind("[stack", 0) == 0) return "STACK";
  if (entry.path == "[heap]") return "HEAP";
  if (!entry.path.empty()) return "UNKNOWN";
  return "ANON";
}

}  // namespace

MemoryReader::MemoryReader(int32_t pid, bool sharedDirty) : pid_(pid), sharedDirty_(sharedDirty) {}

MemoryReader::~MemoryReader() {
  if (memFd_ >= 0) close(memFd_);
}

void MemoryReader::Finish() {
  finished_ = true;
  stopped_ = true;
}

StatusCode MemoryReader::NextRegion(uint64_t& start, uint64_t& size) {
  if (finished_) return StatusCode::Completed;
  if (!loaded_) {
    if (ProcFile::ReadSmaps(pid_, entries_) != StatusCode::Success) {
      finished_ = true;
      return StatusCode::Completed;
    }
    loaded_ = true;
  }
  uint64_t runStart = 0;
  uint64_t runSize = 0;
  const ProcFile::MemoryRegion* previous = nullptr;
  for (const ProcFile::MemoryRegion& entry : entries_) {
    const bool joins = previous != nullptr && entry.inode != 0 && entry.inode == previous->inode &&
                       previous->start + previous->size == entry.start;
    if (joins) {
      runSize += entry.size;
    } else {
      runStart = entry.start;
      runSize = entry.size;
    }
    previous = &entry;
    if (runStart < cursor_ || !(entry.permissions & ProcFile::RegionExecutable)) continue;
    const bool dirty = sharedDirty_
                           ? (entry.inode == 0 || entry.privateDirty != 0 || entry.sharedDirty != 0)
                           : entry.privateDirty != 0;
    if (!dirty || IsSkippedMapping(entry.path)) continue;
    regionStart_ = runStart;
    regionSize_ = runSize;
    cursor_ = runStart + runSize;
    kind_ = KindOfMapping(entry);
    start = regionStart_;
    size = regionSize_;
    return stopped_ ? StatusCode::Completed : StatusCode::Success;
  }
  finished_ = true;
  return StatusCode::Completed;
}

StatusCode MemoryReader::Read(Buffer* buffer, uint64_t address, uint64_t length,
                              MemoryRegionInfo& info) {
  if (buffer == nullptr) return StatusCode::InvalidParameter;
  if (buffer->GetSize() < length) return StatusCode::BufferTooSmall;
  if (memFd_ < 0) {
    const std::string path = HostPaths::Get("/proc/" + std::to_string(pid_) + "/mem");
    memFd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (memFd_ < 0) {
      const int error = errno;
      NV_RETURN_SYSTEM(error == ENOENT || error == ESRCH ? StatusCode::RequestedProcessWasNotFound
                                                          : StatusCode::InvalidFile,
                       error);
    }
  }
  uint64_t done = 0;
  int error = 0;
  while (done < length) {
    const ssize_t got = pread(memFd_, buffer->GetData() + done, length - done,
                              static_cast<off_t>(address + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = got < 0 ? errno : 0;
      break;
    }
    done += static_cast<uint64_t>(got);
  }
  if (done == 0) {
    // A live process answers EIO for an address it no longer maps: that chunk is skipped. A
    // process that has gone reads as empty.
    if (error == EIO || error == EFAULT) {
      if (kill(pid_, 0) == 0) return StatusCode::ProcessesMustContinue;
    }
    NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
    return StatusCode::ExternalFailure;
  }
  if (done < length) buffer->Resize(static_cast<size_t>(done));
  info.address = address;
  info.regionStart = regionStart_;
  info.regionSize = regionSize_;
  info.regionKind = kind_;
  for (const ProcFile::MemoryRegion& entry : entries_) {
    if (address < entry.start || address - entry.start >= entry.size) continue;
    info.mappingStart = entry.start;
    info.mappingSize = entry.size;
    info.mappingFlags = entry.vmFlags;
    info.mappedPath = entry.path;
    return StatusCode::Success;
  }
  NV_TRACE_CLEANUP(StatusCode::NotFound);
  return StatusCode::Success;
}

StatusCode MemoryIterator::NextBuffer(std::shared_ptr<Buffer>& buffer, MemoryRegionInfo& info) {
  if (!reader_) return StatusCode::InvalidState;
  if (buffer) return StatusCode::InvalidParameter;
  const uint64_t n = remaining < chunkSize ? remaining : chunkSize;
  buffer = spare_ ? std::move(spare_) : std::make_shared<Buffer>();
  buffer->Resize(static_cast<size_t>(n));
  const StatusCode status = reader_->Read(buffer.get(), address, n, info);
  if (chunkSize < remaining) {
    const uint64_t keep = overlap < n ? overlap : 0;
    address += n - keep;
    remaining = remaining - n + keep;
  } else {
    remaining = 0;
  }
  return status;
}

void MemoryIterator::Recycle(std::shared_ptr<Buffer>& buffer) {
  if (buffer && buffer.use_count() == 1) spare_ = std::move(buffer);
  buffer.reset();
}
