#include "FileScoreCache.h"

#include <chrono>
#include <thread>

#include "FileObject.h"
#include "Log.h"
#include "PlatformTime.h"

StatusCode ScoredFileVersion::FromDescriptor(int descriptor, ScoredFileVersion& out) {
  ExpectedVersion whole;
  const StatusCode status = ExpectedVersion::FromDescriptor(descriptor, whole);
  if (status != StatusCode::Success) return status;
  out.device = whole.device;
  out.inode = whole.inode;
  out.size = whole.size;
  out.modified = whole.modified;
  out.changed = whole.changed;
  out.observed = whole.observed;
  return StatusCode::Success;
}

StatusCode ScoredFileVersion::SettledFromDescriptor(int descriptor, uint32_t maxWaitMs,
                                                    ScoredFileVersion& out) {
  const uint64_t deadline = PlatformTime::GetMonotonicMs() + maxWaitMs;
  for (;;) {
    const StatusCode status = FromDescriptor(descriptor, out);
    if (status != StatusCode::Success) return status;
    const int64_t waitMs = FileSystem::MillisecondsUntilSettled(out.changed, out.observed);
    const uint64_t now = PlatformTime::GetMonotonicMs();
    if (waitMs == 0 || now + static_cast<uint64_t>(waitMs) > deadline) return StatusCode::Success;
    // The coarse clock moves in ticks: a wait too short is taken again.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  }
}

bool ScoredFileVersion::operator==(const ScoredFileVersion& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.seconds == other.modified.seconds &&
         modified.nanoseconds == other.modified.nanoseconds &&
         changed.seconds == other.changed.seconds &&
         changed.nanoseconds == other.changed.nanoseconds;
}

FileScoreCache::FileScoreCache(uint64_t capacity) : cache_(capacity, "FileScoreCache") {}

FileScoreCache& FileScoreCache::Global() {
  static FileScoreCache cache;
  return cache;
}

bool FileScoreCache::IsClean(const std::string& path, const ScoredFileVersion& version,
                             FileScoreMarks& out) {
  ReadLocked locked(lock_);
  FileScoreMarks found;
  if (!cache_.Get(path, found) || !(found.version == version)) return false;
  out = found;
  return true;
}

StatusCode FileScoreCache::Remove(const std::string& path) {
  if (path.empty()) {
    NV_TRACE_RETURN(StatusCode::InvalidInput);
    return StatusCode::InvalidInput;
  }
  WriteLocked locked(lock_);
  cache_.Erase(path);
  return StatusCode::Success;
}

void FileScoreCache::Update(const std::string& path, const ScoredFileVersion& version,
                            bool cleanProduction, bool cleanDiagnostic) {
  if (path.empty()) {
    NV_TRACE_SET(StatusCode::InvalidInput);
    return;
  }
  WriteLocked locked(lock_);
  FileScoreMarks marks;
  if (!cache_.Get(path, marks) || !(marks.version == version)) marks = FileScoreMarks{};
  marks.version = version;
  marks.cleanProduction = marks.cleanProduction || cleanProduction;
  marks.cleanDiagnostic = marks.cleanDiagnostic || cleanDiagnostic;
  cache_.Put(path, marks);
}

void FileScoreCache::Reset() {
  WriteLocked locked(lock_);
  cache_.Clear();
}
