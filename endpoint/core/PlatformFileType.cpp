#include "PlatformFileType.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Buffer.h"
#include "File.h"
#include "TraceStatus.h"

namespace {

constexpr size_t kMachHeader = 28;
constexpr size_t kElfHeader = 64;
constexpr uint32_t kElfMagic = 0x464C457F;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool IsTestPattern(const uint8_t* header) { return memcmp(header, "X5O!", 4) == 0; }

bool IsMachMagic(const uint8_t* header) {
  switch (Le32(header)) {
    case 0xFEEDFACE:
    case 0xFEEDFACF:
    case 0xCAFEBABE:
    case 0xBEBAFECA:
      return true;
    default:
      return false;
  }
}

// At least 28 bytes that begin with a Mach-O magic.
bool IsUsableMach(const uint8_t* header) {
  // CA FE BA BE also begins Java class files, whose version word (minor and major, 45 and up)
  // stands where a fat image counts its few architectures.
  if (Le32(header) == 0xBEBAFECA && Be32(header + 4) >= 45) return false;
  const uint32_t fileType = Le32(header + 12);
  return fileType != 1 && fileType != 4 && fileType != 10;
}

// At least 64 bytes.
bool IsUsableElfOrTestPattern(const uint8_t* header) {
  if (Le32(header) != kElfMagic) return IsTestPattern(header);
  const uint16_t type = static_cast<uint16_t>(header[16] | header[17] << 8);
  return type >= 1 && type <= 3;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

namespace ElfInfo {

bool QuickCheck(int fd, bool nonBlocking) {
  if (fd < 0) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return false;
  }
  int flags = 0;
  if (!nonBlocking) {
    flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) nonBlocking = true;
  }
  uint8_t header[kElfHeader];
  if (nonBlocking) {
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  } else {
    NV_LOG(LogDebug, "Quick checking a blocking fd, dup'ing");
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
      return false;
    }
    const bool read = fcntl(copy, F_SETFL, flags | O_NONBLOCK) == 0 &&
                      pread(copy, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    close(copy);
    if (!read) return false;
  }
  return IsUsableElfOrTestPattern(header);
}

}  // namespace ElfInfo

namespace PlatformFileType {

bool IsExecutableFile(const std::string& path) {
  if (path.empty()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return false;
  }
  if (IsRegularFile(path)) {
    File file;
    uint8_t header[kMachHeader];
    if (file.OpenRead(path, O_RDONLY) == StatusCode::Success &&
        file.Read(header, sizeof header, true) == static_cast<int64_t>(sizeof header)) {
      if (IsTestPattern(header)) return true;
      if (IsMachMagic(header) && IsUsableMach(header)) return true;
    }
  }
  if (!IsRegularFile(path)) {
    NV_TRACE_CLEANUP(StatusCode::InvalidFile);
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    SystemStatus::Set(errno);
    NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    return false;
  }
  const bool executable = ElfInfo::QuickCheck(fd, true);
  close(fd);
  return executable;
}

bool IsExecutableBuffer(const std::shared_ptr<const Buffer>& buffer) {
  if (!buffer || !buffer->HasStorage()) {
    NV_TRACE_CLEANUP(StatusCode::InvalidParameter);
    return false;
  }
  const size_t size = buffer->GetSize();
  const uint8_t* data = buffer->GetData();
  if (size >= 4 && IsTestPattern(data)) return true;
  if (size >= 4 && IsMachMagic(data)) return size >= kMachHeader && IsUsableMach(data);
  if (size < kElfHeader) {
    NV_TRACE_CLEANUP(StatusCode::NotAnElfFile);
    return false;
  }
  return IsUsableElfOrTestPattern(data);
}

}  // namespace PlatformFileType
