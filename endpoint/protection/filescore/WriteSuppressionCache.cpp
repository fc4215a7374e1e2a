#include "WriteSuppressionCache.h"

#include "FileScoreCache.h"
#include "Log.h"
#include "PlatformTime.h"

WriteSuppressionCache::WriteSuppressionCache(uint64_t capacity)
    : cache_(capacity, "WriteSuppressionCache") {}

WriteSuppressionCache& WriteSuppressionCache::Global() {
  static WriteSuppressionCache cache;
  return cache;
}

void WriteSuppressionCache::SetParameters(const WriteSuppressionParameters& parameters) {
  ScopedLock locked(parametersLock_);
  parameters_ = parameters;
}

WriteSuppressionParameters WriteSuppressionCache::GetParameters() {
  ScopedLock locked(parametersLock_);
  return parameters_;
}

void WriteSuppressionCache::Touch(WriteSuppressionEntry& entry, bool suppressed,
                                  uint64_t windowSeconds) {
  WriteLocked locked(entry.lock);
  const uint64_t now = PlatformTime::GetMonotonicMs();
  if (entry.lastWrite != 0) entry.intervals.AddSample(static_cast<double>(now - entry.lastWrite));
  if (suppressed) ++entry.suppressedCount;
  entry.lastWrite = now;
  entry.expiry = now + windowSeconds * 1000;
}

bool WriteSuppressionCache::CheckAndTouch(const std::string& path) {
  const uint64_t now = PlatformTime::GetMonotonicMs();
  const WriteSuppressionParameters parameters = GetParameters();
  std::shared_ptr<WriteSuppressionEntry> entry;
  if (!cache_.Get(path, entry) || entry == nullptr) {
    auto created = std::make_shared<WriteSuppressionEntry>();
    created->lastWrite = now;
    Touch(*created, false, parameters.windowSeconds);
    NV_LOG(LogTrace, "Adding %s to the suppression cache.", path.c_str());
    cache_.Put(path, created);
    return false;
  }
  RunningStats::Snapshot stats;
  uint64_t lastWrite = 0;
  {
    ReadLocked locked(entry->lock);
    entry->intervals.GetSnapshot(stats);
    lastWrite = entry->lastWrite;
  }
  const uint64_t idleSeconds = now >= lastWrite ? (now - lastWrite) / 1000 : 0;
  if (stats.count > parameters.maximumWrites || idleSeconds >= parameters.windowSeconds) {
    cache_.Erase(path);
    return false;
  }
  bool suppressed = false;
  if (stats.count >= parameters.minimumWrites) {
    entry->intervals.GetSnapshot(stats);
    suppressed = static_cast<uint64_t>(stats.mean) <= parameters.maximumMeanMs;
    if (suppressed) NV_LOG(LogDebug, "Suppressing write to %s", path.c_str());
  }
  Touch(*entry, suppressed, parameters.windowSeconds);
  return suppressed;
}

std::vector<std::string> WriteSuppressionCache::ExpiredPaths(uint64_t now) {
  std::vector<std::string> expired;
  cache_.ForEach([&](const std::string& path, const std::shared_ptr<WriteSuppressionEntry>& entry) {
    if (entry == nullptr) return;
    ReadLocked locked(entry->lock);
    if (entry->expiry < now) expired.push_back(path);
  });
  return expired;
}

size_t WriteSuppressionCache::EraseExpired(const std::vector<std::string>& paths, uint64_t now) {
  size_t erased = 0;
  for (const std::string& path : paths) {
    std::shared_ptr<WriteSuppressionEntry> entry;
    if (!cache_.Get(path, entry) || entry == nullptr) continue;
    uint64_t expiry = 0;
    {
      ReadLocked locked(entry->lock);
      expiry = entry->expiry;
    }
    if (expiry < now && cache_.Erase(path)) ++erased;
  }
  return erased;
}

void WriteSuppressionCache::PurgeExpired(void* context) {
  if (context == nullptr) {
    NV_TRACE_SET(StatusCode::InvalidState);
    return;
  }
  if (static_cast<const std::atomic<bool>*>(context)->load()) return;
  const uint64_t now = PlatformTime::GetMonotonicMs();
  EraseExpired(ExpiredPaths(now), now);
}

void WriteSuppressionCache::Reset(FileScoreCache* scores) {
  if (scores != nullptr) scores->Reset();
  NV_LOG(LogInfo, "Clearing the write suppression cache");
  cache_.Clear();
}
