#include "FileObject.h"

#include <cerrno>

#include "StartupTables.h"
#include "TraceStatus.h"

namespace {

bool SameFileTime(const FileInfo::Time& a, const FileInfo::Time& b) {
  return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

}  // namespace

ExpectedVersion ExpectedVersion::Modified(FileInfo::Time modified) {
  ExpectedVersion expected;
  expected.modified = modified;
  return expected;
}

namespace {

ExpectedVersion WholeVersionOf(const FileInfo& info) {
  ExpectedVersion out;
  out.modified = info.modified;
  out.whole = true;
  out.device = info.device;
  out.inode = info.inode;
  out.size = info.size;
  out.changed = info.changed;
  return out;
}

}  // namespace

StatusCode ExpectedVersion::FromDescriptor(int descriptor, ExpectedVersion& out) {
  FileInfo info;
  const StatusCode status = FileSystem::StatDescriptor(descriptor, info, true);
  if (status != StatusCode::Success) return status;
  out = WholeVersionOf(info);
  out.observed = info.observed;
  out.descriptor = descriptor;
  return StatusCode::Success;
}

StatusCode ExpectedVersion::FromPath(const std::string& path, ExpectedVersion& out) {
  FileInfo info;
  const StatusCode status = FileSystem::StatPathOnce(path, info, true);
  if (status != StatusCode::Success) return status;
  out = WholeVersionOf(info);
  return StatusCode::Success;
}

bool SameFileVersion(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         SameFileTime(a.modified, b.modified) && SameFileTime(a.changed, b.changed);
}

FileObject::FileObject(std::string path, int descriptor) : path_(std::move(path)) {
  info_.path = path_;
  if (!path_.empty()) FileSystem::StatPath(path_, info_, true, descriptor);
}

StatusCode FileObject::Refresh(bool* changed, const ExpectedVersion* expected) {
  if (path_.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  if (expected != nullptr) {
    ReadLocked locked(lock_);
    bool same = SameFileTime(expected->modified, info_.modified);
    if (expected->whole) {
      same = same && expected->device == info_.device && expected->inode == info_.inode &&
             expected->size == info_.size && SameFileTime(expected->changed, info_.changed);
    }
    if (same) {
      if (changed != nullptr) *changed = false;
      return StatusCode::Success;
    }
  }
  FileInfo fresh;
  const StatusCode status = FileSystem::StatPath(path_, fresh, true, -1);
  if (status != StatusCode::Success) return status;
  {
    ReadLocked locked(lock_);
    if (SameFileVersion(fresh, info_)) {
      if (changed != nullptr) *changed = false;
      return StatusCode::Success;
    }
  }
  {
    WriteLocked locked(lock_);
    fresh.hashes.reset();
    info_ = std::move(fresh);
  }
  if (changed != nullptr) *changed = true;
  return StatusCode::Success;
}

bool FileObject::IsUnchanged(const ExpectedVersion* expected) {
  bool changed = true;
  return Refresh(&changed, expected) == StatusCode::Success && !changed;
}

StatusCode FileObject::SetHashes(const FileHashes& hashes) {
  if (hashes.md5.empty() && hashes.sha1.empty() && hashes.sha256.empty()) {
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  WriteLocked locked(lock_);
  info_.hashes = hashes;
  return StatusCode::Success;
}

uint8_t FileObject::HeldDigests(uint8_t flags) {
  ReadLocked locked(lock_);
  if (!info_.hashes) return 0;
  uint8_t held = 0;
  if ((flags & FileHashOptions::Md5) && !info_.hashes->md5.empty()) held |= FileHashOptions::Md5;
  if ((flags & FileHashOptions::Sha1) && !info_.hashes->sha1.empty()) held |= FileHashOptions::Sha1;
  if ((flags & FileHashOptions::Sha256) && !info_.hashes->sha256.empty())
    held |= FileHashOptions::Sha256;
  return held;
}

void FileObject::FillMissingHashes(const FileHashes& hashes) {
  WriteLocked locked(lock_);
  if (!info_.hashes) info_.hashes.emplace();
  if (info_.hashes->md5.empty()) info_.hashes->md5 = hashes.md5;
  if (info_.hashes->sha1.empty()) info_.hashes->sha1 = hashes.sha1;
  if (info_.hashes->sha256.empty()) info_.hashes->sha256 = hashes.sha256;
}

StatusCode FileObject::ComputeHashes(uint8_t flags, const std::shared_ptr<const Buffer>& content,
                                     const ExpectedVersion* expected) {
  if (expected == nullptr) {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) NV_RETURN_SYSTEM(StatusCode::FailedToResolveFilePath, errno);
  }
  {
    ReadLocked locked(lock_);
    if (S_ISDIR(info_.mode)) return StatusCode::Success;
  }
  uint8_t wanted = flags & FileHashOptions::Digests;
  if (IsUnchanged(expected)) wanted &= static_cast<uint8_t>(~HeldDigests(wanted));
  if (wanted == 0) return StatusCode::Success;
  const bool md5 = (wanted & FileHashOptions::Md5) != 0;
  const bool sha1 = (wanted & FileHashOptions::Sha1) != 0;
  const bool sha256 = (wanted & FileHashOptions::Sha256) != 0;
  DigestSet digests;
  ++hashRuns_;
  const StatusCode status =
      content != nullptr && content->GetSize() > 0
          ? Hash::ComputeDigests(content->GetData(), content->GetSize(), digests, md5, sha1, sha256)
          : Hash::HashFile(path_, digests, md5, sha1, sha256);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  WriteLocked locked(lock_);
  if (!info_.hashes) info_.hashes.emplace();
  if (md5) info_.hashes->md5 = std::move(digests.md5);
  if (sha1) info_.hashes->sha1 = std::move(digests.sha1);
  if (sha256) info_.hashes->sha256 = std::move(digests.sha256);
  return StatusCode::Success;
}

void FileObject::CopySnapshot(FileInfo& out) {
  ReadLocked locked(lock_);
  out = info_;
}

StatusCode FileObject::GetInfo(FileInfo& out) {
  const StatusCode status = Refresh(nullptr, nullptr);
  CopySnapshot(out);
  return status;
}

StatusCode FileObject::GetInfoWithHashes(uint8_t flags, FileInfo& out, bool ignoreHashFailure,
                                         std::shared_ptr<const Buffer> content,
                                         const ExpectedVersion* expected) {
  const StatusCode status = ComputeHashes(flags, content, expected);
  content.reset();
  if (status != StatusCode::Success && !ignoreHashFailure) return status;
  CopySnapshot(out);
  return StatusCode::Success;
}
