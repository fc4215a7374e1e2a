#include "ExclusiveFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "CryptoLib.h"
#include "GenericUtils.h"
#include "Hash.h"
#include "TraceStatus.h"

namespace {

constexpr size_t kExclusiveCopyBlock = 65536;
constexpr int kExclusiveNameAttempts = 16;

bool IsBadExclusiveName(const std::string& name) {
  return name.empty() || name == "." || name == "..";
}

StatusCode ExclusiveLastComponent(const std::string& path, std::string& name) {
  std::filesystem::path component;
  StatusCode status = GenericUtils::GetFileName(path, component);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  name = component.string();
  if (IsBadExclusiveName(name)) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  return StatusCode::Success;
}

}  // namespace

std::shared_ptr<ExclusiveFile> ExclusiveFile::Create(uint64_t maxCopySize) {
  return std::make_shared<ExclusiveFile>(maxCopySize);
}

void ExclusiveFile::RemoveCopy() {
  if (!copyName_.empty() && destination_.IsOpen())
    unlinkat(destination_.Descriptor(), copyName_.c_str(), 0);
  copy_.Close();
  copyName_.clear();
}

StatusCode ExclusiveFile::OpenParentDirectory(const std::string& path, File& directory,
                                              std::string& name) {
  std::filesystem::path parent;
  StatusCode status = GenericUtils::GetParentPath(path, parent);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  if (parent.empty()) parent = std::filesystem::path(path).root_path();
  if (parent.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  status = ExclusiveLastComponent(path, name);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    NV_RETURN_SYSTEM(error == ENOENT ? StatusCode::NotFound : StatusCode::ExternalFailure, error);
  }
  status = directory.Attach(fd);
  if (status != StatusCode::Success) {
    close(fd);
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode ExclusiveFile::DuplicateDescriptor(int source, File& slot) {
  if (source < 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const int fd = fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  slot.Close();
  return slot.Attach(fd);
}

StatusCode ExclusiveFile::SetDestinationDirectory(const std::string& path, int descriptor) {
  if (path.empty() || descriptor < 0) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  RemoveCopy();
  destination_.Close();
  destinationPath_.clear();
  StatusCode status = DuplicateDescriptor(descriptor, destination_);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  destinationPath_ = path;
  return StatusCode::Success;
}

StatusCode ExclusiveFile::SetFinalDirectory(int descriptor) {
  finalDirectory_.Close();
  expectedFinalDevice_ = 0;
  expectedFinalInode_ = 0;
  finalOnQuarantineVolume_ = false;
  StatusCode status = DuplicateDescriptor(descriptor, finalDirectory_);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode ExclusiveFile::SetFinalDirectory(uint64_t device, uint64_t inode,
                                            bool onQuarantineVolume) {
  finalDirectory_.Close();
  expectedFinalDevice_ = device;
  expectedFinalInode_ = inode;
  finalOnQuarantineVolume_ = onQuarantineVolume;
  return StatusCode::Success;
}

StatusCode ExclusiveFile::OpenSource(const std::string& path) {
  if (!destination_.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  sourceDirectory_.Close();
  StatusCode status = OpenParentDirectory(path, sourceDirectory_, sourceName_);
  if (status != StatusCode::Success) {
    sourceDirectory_.Close();
    sourceName_.clear();
    NV_RETURN_TRACED(status);
  }
  return StatusCode::Success;
}

StatusCode ExclusiveFile::OpenSource(int directory, const std::string& name) {
  if (IsBadExclusiveName(name)) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  StatusCode status = DuplicateDescriptor(directory, sourceDirectory_);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  sourceName_ = name;
  return StatusCode::Success;
}

StatusCode ExclusiveFile::CopyContent(File& source, File& destination, uint64_t maxSize,
                                      const std::vector<std::shared_ptr<Hash>>& hashes,
                                      const BlockTransform* transform) {
  struct stat st;
  if (fstat(source.Descriptor(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::StatFailed, errno);
  if (static_cast<uint64_t>(st.st_size) > maxSize) NV_RETURN_TRACED(StatusCode::TooBig);
  // Not zero-filled: every byte used comes from a read.
  const auto block = std::make_unique_for_overwrite<uint8_t[]>(kExclusiveCopyBlock);
  uint64_t total = 0;
  for (;;) {
    const ssize_t got = read(source.Descriptor(), block.get(), kExclusiveCopyBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      NV_RETURN_SYSTEM(StatusCode::ReadFileFailed, errno);
    }
    if (got == 0) break;
    // The file may grow after the size was read.
    total += static_cast<uint64_t>(got);
    if (total > maxSize) NV_RETURN_TRACED(StatusCode::TooBig);
    for (const auto& hash : hashes) {
      const StatusCode status = hash->Update(block.get(), static_cast<size_t>(got));
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    }
    if (transform != nullptr) {
      const StatusCode status =
          (*transform)(block.get(), static_cast<size_t>(got), total - static_cast<uint64_t>(got));
      if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    }
    if (destination.WriteAll(block.get(), static_cast<uint64_t>(got)) != got)
      NV_RETURN_TRACED(StatusCode::FileWriteFailed);
  }
  return StatusCode::Success;
}

StatusCode ExclusiveFile::Copy(const std::string& sourcePath, uint64_t expectedDevice,
                               uint64_t expectedInode, DigestSet* digests, bool withMd5,
                               bool withSha1, const BlockTransform* transform) {
  RemoveCopy();
  copied_ = false;
  if (!sourceDirectory_.IsOpen() || sourceName_.empty()) NV_RETURN_TRACED(StatusCode::InvalidState);

  File source;
  const int fd = openat(sourceDirectory_.Descriptor(), sourceName_.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    NV_RETURN_SYSTEM(error == ENOENT ? StatusCode::NotFound : StatusCode::ExternalFailure, error);
  }
  source.Attach(fd);
  struct stat st;
  if (fstat(source.Descriptor(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::StatFailed, errno);
  if (!S_ISREG(st.st_mode)) NV_RETURN_TRACED(StatusCode::InvalidType);
  if ((expectedDevice != kAnyIdentity && expectedDevice != static_cast<uint64_t>(st.st_dev)) ||
      (expectedInode != kAnyIdentity && expectedInode != static_cast<uint64_t>(st.st_ino))) {
    NV_LOG(LogInfo, "Not quarantining [%s]: not the file that was classified", sourcePath.c_str());
    NV_RETURN_TRACED(StatusCode::NotFound);
  }
  sourceDevice_ = st.st_dev;
  sourceInode_ = st.st_ino;
  const int flags = fcntl(source.Descriptor(), F_GETFL);
  if (flags < 0 || fcntl(source.Descriptor(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  if (!destination_.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidState);

  for (int attempt = 0; attempt < kExclusiveNameAttempts && copyName_.empty(); ++attempt) {
    uint8_t random[8];
    StatusCode status = CryptoLib::GetRandomBytes(random, sizeof random);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    char name[17];
    for (size_t i = 0; i < sizeof random; ++i) snprintf(name + 2 * i, 3, "%02x", random[i]);
    const int created = openat(destination_.Descriptor(), name,
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created < 0) {
      if (errno == EEXIST) continue;
      NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
    }
    copy_.Attach(created);
    copyName_ = name;
  }
  if (copyName_.empty()) NV_RETURN_TRACED(StatusCode::AlreadyExists);

  std::vector<std::shared_ptr<Hash>> hashes;
  if (digests != nullptr) {
    if (withMd5) hashes.push_back(Hash::Create(Hash::Md5));
    if (withSha1) hashes.push_back(Hash::Create(Hash::Sha1));
    hashes.push_back(Hash::Create(Hash::Sha256));
  }
  StatusCode status = CopyContent(source, copy_, maxCopySize_, hashes, transform);
  for (size_t i = 0; status == StatusCode::Success && i < hashes.size(); ++i) {
    std::string hex;
    status = hashes[i]->FinalHex(hex);
    const int32_t algorithm = hashes[i]->GetAlgorithm();
    (algorithm == Hash::Md5 ? digests->md5 : algorithm == Hash::Sha1 ? digests->sha1 : digests->sha256) =
        std::move(hex);
  }
  if (status != StatusCode::Success) {
    RemoveCopy();
    if (status == StatusCode::TooBig)
      NV_LOG(LogInfo, "Refusing to copy [%s]: larger than %" PRIu64 " bytes", sourcePath.c_str(),
             maxCopySize_);
    NV_RETURN_TRACED(status);
  }
  sourcePath_ = sourcePath;
  copied_ = true;
  return StatusCode::Success;
}

StatusCode ExclusiveFile::GetSourceDirectoryIdentity(uint64_t& device, uint64_t& inode) {
  if (!copied_) NV_RETURN_TRACED(StatusCode::InvalidState);
  struct stat st;
  if (fstat(sourceDirectory_.Descriptor(), &st) != 0)
    NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  device = st.st_dev;
  inode = st.st_ino;
  return StatusCode::Success;
}

StatusCode ExclusiveFile::HashCopy(DigestSet& hashes, bool withMd5, bool withSha1) {
  if (copyName_.empty() || !copy_.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidState);
  StatusCode status = copy_.Seek(0, SEEK_SET);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  status = Hash::HashDescriptor(copy_, hashes, withMd5, withSha1, true, false);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

StatusCode ExclusiveFile::Move(const std::string& target) {
  if (copyName_.empty() || !copy_.IsOpen()) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (target.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);

  File opened;
  std::string name;
  int directory = -1;
  StatusCode status;
  if (!finalDirectory_.IsOpen()) {
    status = OpenParentDirectory(target, opened, name);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    if (expectedFinalDevice_ != 0 || expectedFinalInode_ != 0) {
      uint64_t device = expectedFinalDevice_;
      if (finalOnQuarantineVolume_) {
        if (!copied_) NV_RETURN_TRACED(StatusCode::InvalidState);
        device = sourceDevice_;
      }
      struct stat st;
      if (fstat(opened.Descriptor(), &st) != 0)
        NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
      if (static_cast<uint64_t>(st.st_dev) != device ||
          static_cast<uint64_t>(st.st_ino) != expectedFinalInode_) {
        NV_LOG(LogInfo,
               "Refusing to move file to [%s]: its directory (device %" PRIu64 ", inode %" PRIu64
               ") is not the directory the file belongs in (device %" PRIu64 ", inode %" PRIu64
               ")",
               target.c_str(), static_cast<uint64_t>(st.st_dev),
               static_cast<uint64_t>(st.st_ino), device, expectedFinalInode_);
        NV_RETURN_TRACED(StatusCode::FailedToResolveFilePath);
      }
    }
    directory = opened.Descriptor();
  } else {
    status = ExclusiveLastComponent(target, name);
    if (status != StatusCode::Success) NV_RETURN_TRACED(status);
    directory = finalDirectory_.Descriptor();
  }

  status = LinkCopyInto(directory, name);
  if (status == StatusCode::NotSupported) {
    const int fd =
        openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      NV_RETURN_SYSTEM(error == EEXIST ? StatusCode::AlreadyExists : StatusCode::ExternalFailure,
                       error);
    }
    final_.Attach(fd);
    status = copy_.Seek(0, SEEK_SET);
    if (status == StatusCode::Success) status = CopyContent(copy_, final_, maxCopySize_);
    if (status != StatusCode::Success) {
      unlinkat(directory, name.c_str(), 0);
      final_.Close();
      NV_RETURN_TRACED(status);
    }
  } else if (status != StatusCode::Success) {
    NV_RETURN_TRACED(status);
  }

  if (copied_) {
    struct stat now;
    if (fstatat(sourceDirectory_.Descriptor(), sourceName_.c_str(), &now, AT_SYMLINK_NOFOLLOW) ==
        0) {
      if (static_cast<uint64_t>(now.st_dev) == sourceDevice_ &&
          static_cast<uint64_t>(now.st_ino) == sourceInode_) {
        NV_LOG(LogDebug, "Removing [%s]", sourcePath_.c_str());
        if (unlinkat(sourceDirectory_.Descriptor(), sourceName_.c_str(), 0) != 0) {
          SystemStatus::Set(errno);
          NV_TRACE_SYSTEM(StatusCode::IoError);
        }
      } else {
        NV_LOG(LogInfo, "Not removing [%s]: the path no longer refers to the quarantined file",
               sourcePath_.c_str());
      }
    } else if (errno != ENOENT) {
      SystemStatus::Set(errno);
      NV_TRACE_SYSTEM(StatusCode::ExternalFailure);
    }
  }
  sourcePath_ = target;
  return StatusCode::Success;
}

StatusCode ExclusiveFile::Rename(const std::string& name, bool replace) {
  if (copyName_.empty() || !copy_.IsOpen() || !destination_.IsOpen())
    NV_RETURN_TRACED(StatusCode::InvalidState);
  if (IsBadExclusiveName(name) || name.find('/') != std::string::npos)
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const int directory = destination_.Descriptor();
  int moved = replace ? renameat(directory, copyName_.c_str(), directory, name.c_str())
                      : renameat2(directory, copyName_.c_str(), directory, name.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && !replace && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: a hard link refuses an existing name the same way.
    moved = linkat(directory, copyName_.c_str(), directory, name.c_str(), 0);
    if (moved == 0 && unlinkat(directory, copyName_.c_str(), 0) != 0) {
      const int error = errno;
      unlinkat(directory, name.c_str(), 0);
      NV_RETURN_SYSTEM(StatusCode::IoError, error);
    }
  }
  if (moved != 0) {
    const int error = errno;
    NV_RETURN_SYSTEM(error == EEXIST ? StatusCode::AlreadyExists : StatusCode::ExternalFailure, error);
  }
  copyName_.clear();
  final_ = std::move(copy_);
  sourcePath_ = destinationPath_ + "/" + name;
  return StatusCode::Success;
}

// When the final file goes into the directory of the copy, the copy itself becomes it: linked
// under the final name (which, like O_EXCL, fails on any existing name and follows no link) and
// unlinked under its own, so it is never read a second time. NotSupported: copy instead.
StatusCode ExclusiveFile::LinkCopyInto(int directory, const std::string& name) {
  struct stat into, copyFolder;
  if (fstat(directory, &into) != 0 || fstat(destination_.Descriptor(), &copyFolder) != 0 ||
      into.st_dev != copyFolder.st_dev || into.st_ino != copyFolder.st_ino)
    return StatusCode::NotSupported;
  if (linkat(destination_.Descriptor(), copyName_.c_str(), directory, name.c_str(), 0) != 0) {
    const int error = errno;
    if (error == EEXIST) NV_RETURN_SYSTEM(StatusCode::AlreadyExists, error);
    return StatusCode::NotSupported;
  }
  // A final file with a second name would not be root's alone.
  if (unlinkat(destination_.Descriptor(), copyName_.c_str(), 0) != 0) {
    const int error = errno;
    unlinkat(directory, name.c_str(), 0);
    NV_RETURN_SYSTEM(StatusCode::IoError, error);
  }
  copyName_.clear();
  final_ = std::move(copy_);
  return StatusCode::Success;
}

void ExclusiveFile::Close() {
  RemoveCopy();
  final_.Close();
  sourceDirectory_.Close();
  copied_ = false;
}

const char* ExclusiveFile::DescribeChange(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "no longer there";
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return "a device node";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory now, but was not when opened";
  if (S_ISFIFO(st.st_mode)) return "a named pipe";
  return "of an unknown type";
}
