#include "FileObject.h"

#include <sys/stat.h>

#include "Log.h"

StatusCode FileObject::GetInfoWithHashes(uint8_t options, FileInformation& info) {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    NV_TRACE_CLEANUP(StatusCode::NotFound);
    return StatusCode::NotFound;
  }
  ScopedLock locked(mutex_);
  const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  const bool same = cached_.filled && cached_.device == st.st_dev && cached_.inode == st.st_ino &&
                    cached_.size == static_cast<uint64_t>(st.st_size) &&
                    cached_.modifiedNs == modified && cached_.changedNs == changed;
  if (!same) {
    cached_ = FileInformation{};
    cached_.path = path_;
    cached_.device = st.st_dev;
    cached_.inode = st.st_ino;
    cached_.size = static_cast<uint64_t>(st.st_size);
    cached_.modifiedNs = modified;
    cached_.changedNs = changed;
    cached_.filled = true;
    computed_ = 0;
  }
  const uint8_t missing = options & ~computed_ & FileHashOptions::Digests;
  if (missing != 0) {
    DigestSet digests;
    ++hashRuns_;
    const StatusCode status = Hash::HashFile(path_, digests, (missing & FileHashOptions::Md5) != 0,
                                             (missing & FileHashOptions::Sha1) != 0, (missing & FileHashOptions::Sha256) != 0);
    if (status != StatusCode::Success) {
      NV_TRACE_CLEANUP(status);
      return status;
    }
    if (missing & FileHashOptions::Md5) cached_.md5 = std::move(digests.md5);
    if (missing & FileHashOptions::Sha1) cached_.sha1 = std::move(digests.sha1);
    if (missing & FileHashOptions::Sha256) cached_.sha256 = std::move(digests.sha256);
    computed_ |= missing;
  }
  info = cached_;
  if (!(options & FileHashOptions::Md5)) info.md5.clear();
  if (!(options & FileHashOptions::Sha1)) info.sha1.clear();
  if (!(options & FileHashOptions::Sha256)) info.sha256.clear();
  return StatusCode::Success;
}

uint64_t FileObject::HashRuns() const {
  ScopedLock locked(mutex_);
  return hashRuns_;
}

FileObjectInMemoryCache::FileObjectInMemoryCache(uint64_t capacity)
    : objects_(capacity, __FILE_NAME__) {}

FileObjectInMemoryCache& FileObjectInMemoryCache::Global() {
  static FileObjectInMemoryCache* cache = new FileObjectInMemoryCache();
  return *cache;
}

StatusCode FileObjectInMemoryCache::Get(const std::string& path, std::shared_ptr<FileObject>& out,
                                        bool create) {
  ScopedLock locked(mutex_);
  if (objects_.Get(path, out) && out) return StatusCode::Success;
  if (!create) return StatusCode::NotFound;
  out = std::make_shared<FileObject>(path);
  return objects_.Put(path, out);
}
