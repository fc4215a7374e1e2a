#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "File.h"
#include "Hash.h"
#include "LastId.h"
#include "Log.h"
#include "LogStorage.h"
#include "TraceStatus.h"

namespace {

StatusCode HexDigest(const std::string& bytes, std::string& hex) {
  std::shared_ptr<Hash> hash = Hash::Create(Hash::Sha256);
  StatusCode status = StatusCode::ExternalFailure;
  if (hash) status = hash->Update(bytes.data(), bytes.size());
  if (status == StatusCode::Success) status = hash->FinalHex(hex);
  if (status == StatusCode::Success && hex.size() < 32) status = StatusCode::UnexpectedFailure;
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

}  // namespace

StatusCode LogStorage::GenerateKey(const std::string& hostId, uint8_t ivDigestByte, KeyInfo& out) {
  if (hostId.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::string first, second;
  StatusCode status = HexDigest(hostId, first);
  if (status == StatusCode::Success)
    status = HexDigest(hostId + std::string(1, static_cast<char>(ivDigestByte)), second);
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  memcpy(out.key, first.data(), sizeof out.key);
  memcpy(out.iv, second.data(), sizeof out.iv);
  out.hostId = hostId;
  return StatusCode::Success;
}

StatusCode LogStorage::SyncCurrent() {
  ReadLocked locked(lock_);
  if (!currentOpen_.load() || !current_) return StatusCode::Success;
  const StatusCode status = current_->Sync();
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  return StatusCode::Success;
}

void LogStorage::Rollover(uint64_t budget, bool small) {
  if (!current_) return;
  StatusCode status = current_->Sync();
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  struct stat info;
  if (stat(current_->Path().c_str(), &info) != 0) {
    // A current store whose file went away is no store to go on with.
    if (errno != ENOENT) {
      NV_TRACE_CLEANUP(StatusCode::ExternalFailure);
      return;
    }
    info.st_size = 0;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  current_->RefreshSize();
  const uint64_t threshold = small ? budget / 2000 : budget / 50;
  if (KeepsStore(current_->Path(), Examine(current_->Path())) && size < threshold) return;
  RetireCurrentStore();
  if ((status = CreateStore()) != StatusCode::Success) NV_TRACE_CLEANUP(status);
}

void LogStorage::PruneBySize(uint64_t budget, bool pruneFlushed) {
  if (!current_) {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
    return;
  }
  const uint64_t target = budget * 90 / 100;
  auto sizeOf = [](TLogStore& store) {
    return !store.ReadOnly() || store.CachedSize() == 0 ? store.RefreshSize() : store.CachedSize();
  };
  uint64_t total = sizeOf(*current_);
  for (auto& entry : closed_) total += sizeOf(*entry.second);
  while (total > target && !closed_.empty()) {
    auto oldest = closed_.begin();
    const std::string path = oldest->second->Path();
    const uint64_t size = oldest->second->CachedSize();
    closed_.erase(oldest);
    total = total > size ? total - size : 0;
    if (!pruneFlushed) {
      NV_LOG(LogInfo, "Not pruning document log due to configuration");
    } else if (File::Remove(path) == StatusCode::Success) {
      NV_LOG(LogInfo, "Pruned oldest document log store: %s", path.c_str());
    } else {
      NV_LOG(LogInfo, "Failed to remove oldest document log store: %s", path.c_str());
      pendingRemovals_.push_back(path);
    }
  }
}

void LogStorage::PruneSynced(const MaintenanceOptions& options) {
  for (auto it = closed_.begin(); it != closed_.end();) {
    TLogStore& store = *it->second;
    const std::string path = store.Path();
    bool remove = false;
    if (!KeepsStore(path, Examine(path))) {
      NV_LOG(LogInfo, "Pruning invalid document log store: %s", path.c_str());
      remove = true;
    } else if (options.pruneUpToId.empty()) {
      NV_LOG(LogInfo, "No pruning document id exists");
      NV_LOG(LogInfo, "Unsynced document log store: %s", path.c_str());
    } else {
      LastId::Search search{options.pruneUpToId};
      const StatusCode status = store.ForEachRecord(LastId::CheckRecord, &search);
      // A walk that could not read the whole store proves nothing: only a store read through
      // to its end with every record below the mark goes.
      if (search.found || status != StatusCode::Success) {
        NV_LOG(LogInfo, "Unsynced document log store: %s", path.c_str());
      } else {
        NV_LOG(LogInfo, "Pruning fully synced document log store: %s", path.c_str());
        remove = true;
      }
    }
    if (remove && !options.pruneFlushed) {
      NV_LOG(LogInfo, "Not pruning fully synced document log store due to configuration");
      remove = false;
    }
    if (!remove) {
      NV_LOG(LogDebug, "Not pruning document log store: %s", path.c_str());
      ++it;
      continue;
    }
    it = closed_.erase(it);
    const StatusCode removed = File::Remove(path);
    if (removed == StatusCode::Success || removed == StatusCode::NotFound) {
      NV_LOG(LogInfo, "Pruned document log store: %s", path.c_str());
    } else {
      NV_LOG(LogInfo, "Failed to remove document log store: %s", path.c_str());
      pendingRemovals_.push_back(path);
    }
  }
}

void LogStorage::RetryRemovals() {
  for (auto it = pendingRemovals_.begin(); it != pendingRemovals_.end();) {
    if (access(it->c_str(), F_OK) != 0 || File::Remove(*it) == StatusCode::Success)
      it = pendingRemovals_.erase(it);
    else
      ++it;
  }
}

void LogStorage::MaintenancePass(const MaintenanceOptions& options) {
  WriteLocked locked(lock_);
  if (options.smallRollover) {
    WriteLocked settings(settingsLock_);
    if (pruneSize_ != kSmallPruneSize) {
      pruneSize_ = kSmallPruneSize;
      NV_LOG(LogInfo, "Setting document logging prune size to 5MB due to configuration");
    }
  }
  const uint64_t budget = PruneSize();
  if (currentOpen_.load()) Rollover(budget, options.smallRollover);
  if (currentOpen_.load()) {
    PruneBySize(budget, options.pruneFlushed);
  } else {
    NV_TRACE_CLEANUP(StatusCode::InvalidState);
  }
  PruneSynced(options);
  RetryRemovals();
}
