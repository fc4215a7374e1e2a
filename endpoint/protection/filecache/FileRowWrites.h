#pragma once

#include <functional>
#include <string>

#include "StatusCode.h"

class Database;

// FILE-row writes of a thread that must answer first: while a DeferFileRowWrites scope lives,
// that thread's writes wait in one process-wide list, oldest first, until someone runs them.
// Whoever reads or writes rows runs the waiting ones first when they could change its answer,
// and the component's stop runs them all, so no write is lost and none is seen out of order.
namespace FileCache {

enum class RowWrite {
  // The digests of a file object: the touch of its version and the digest columns.
  Digests,
  // The verdict columns: the touch of the version and the verdict update.
  Verdict,
};

struct PendingRowWrite {
  RowWrite kind = RowWrite::Digests;
  std::string path;
  std::string modifiedTs;
  std::string changedTs;
  // Holds its values, never references: it runs after its caller has returned.
  std::function<StatusCode(Database&)> update;
  // The caller's contention rule (SqlNoRetryWait), kept for the run; set by DeferRowWrite.
  bool noRetryWait = false;
};

class DeferFileRowWrites {
 public:
  DeferFileRowWrites();
  ~DeferFileRowWrites();
  DeferFileRowWrites(const DeferFileRowWrites&) = delete;
  DeferFileRowWrites& operator=(const DeferFileRowWrites&) = delete;
  static bool Active();

 private:
  bool previous_;
};

// Queues the write when the calling thread defers its writes, else false (and drops it).
bool DeferRowWrite(PendingRowWrite write);
// Every waiting write, oldest first; a failure is traced and the next one runs. Must be called
// without the file-cache lock or a connection lock held.
void RunPendingRowWrites();
// Runs the waiting writes first when one is for path. A verdict read of exactly the version
// (modifiedTs, changedTs) reads the same rows with or without a digest store of that version
// waiting, so such a store alone does not make it wait.
void SettlePendingRowWrites(const std::string& path, RowWrite reading,
                            const std::string& modifiedTs = {}, const std::string& changedTs = {});
size_t PendingRowWriteCount();

}  // namespace FileCache
