#include "FileRowWrites.h"

#include <atomic>
#include <optional>
#include <vector>

#include "FileCache.h"
#include "Mutex.h"
#include "SimpleSql.h"
#include "TraceStatus.h"

namespace FileCache {

namespace {

thread_local bool tDeferRowWrites = false;

struct PendingRows {
  // Held while a batch is taken and run, so that runs keep the order of the queue.
  PlainMutex running;
  PlainMutex lock;
  std::vector<PendingRowWrite> writes;
  // Queued or running: a write leaves the count once it has been made.
  std::atomic<size_t> count{0};
};

PendingRows& Pending() {
  static auto* pending = new PendingRows();
  return *pending;
}

bool MakesReadWait(const PendingRowWrite& write, const std::string& path, RowWrite reading,
                   const std::string& modifiedTs, const std::string& changedTs) {
  if (write.path != path) return false;
  return !(reading == RowWrite::Verdict && write.kind == RowWrite::Digests &&
           write.modifiedTs == modifiedTs && write.changedTs == changedTs);
}

}  // namespace

DeferFileRowWrites::DeferFileRowWrites() : previous_(tDeferRowWrites) { tDeferRowWrites = true; }
DeferFileRowWrites::~DeferFileRowWrites() { tDeferRowWrites = previous_; }
bool DeferFileRowWrites::Active() { return tDeferRowWrites; }

bool DeferRowWrite(PendingRowWrite write) {
  if (!tDeferRowWrites) return false;
  write.noRetryWait = SqlNoRetryWait::Active();
  PendingRows& pending = Pending();
  ScopedLock locked(pending.lock);
  pending.writes.push_back(std::move(write));
  pending.count.fetch_add(1);
  return true;
}

void RunPendingRowWrites() {
  PendingRows& pending = Pending();
  if (pending.count.load() == 0) return;
  ScopedLock running(pending.running);
  std::vector<PendingRowWrite> batch;
  {
    ScopedLock locked(pending.lock);
    batch.swap(pending.writes);
  }
  for (PendingRowWrite& write : batch) {
    std::optional<SqlNoRetryWait> noWait;
    if (write.noRetryWait) noWait.emplace();
    const StatusCode status =
        WriteFileRowNow(write.path, write.modifiedTs, write.changedTs, write.update);
    if (status != StatusCode::Success) NV_TRACE_SET(status);
    pending.count.fetch_sub(1);
  }
}

void SettlePendingRowWrites(const std::string& path, RowWrite reading,
                            const std::string& modifiedTs, const std::string& changedTs) {
  PendingRows& pending = Pending();
  if (pending.count.load() == 0) return;
  bool wait = false;
  {
    ScopedLock locked(pending.lock);
    for (const PendingRowWrite& write : pending.writes) {
      if (MakesReadWait(write, path, reading, modifiedTs, changedTs)) {
        wait = true;
        break;
      }
    }
  }
  // A batch taken by another thread is still running: the running lock waits for it.
  if (wait) {
    RunPendingRowWrites();
  } else {
    ScopedLock running(pending.running);
  }
}

size_t PendingRowWriteCount() { return Pending().count.load(); }

}  // namespace FileCache
