#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "Mutex.h"
#include "ResponseActionTransaction.h"
#include "StatusCode.h"

// The on-demand malware scan of a file or a directory tree.
namespace ScanResponseAction {

constexpr const char* kCommand = "scan";
constexpr size_t kMaxQueued = 10;

class ScanTransaction : public ResponseActions::ResponseActionTransaction {
 public:
  // Scans count nothing.
  StatusCode CountFailure(int32_t, const std::string&) override { return StatusCode::Success; }
  StatusCode WriteTypeKeys(Value::Map& map) const override;
  StatusCode ReadTypeKeys(const Value::Map& map) override;

  std::string path;
};

// What the scan reaches outside this component; the defaults are the agent's own.
struct Hooks {
  // Classifies one file; returns once the classification is over. Unset: files are only walked.
  std::function<void(const std::string& path)> scanFile;
  // Whether the policy has production malware detection on; unset means off.
  std::function<bool()> productionDetection;
  // The file system type number of a path, as statfs gives it.
  std::function<StatusCode(const std::string& path, uint64_t& type)> fileSystemType;
};
void SetHooks(Hooks hooks);

// The file systems whose files a walk passes on: ext2/3/4, overlayfs, tmpfs, XFS.
bool IsScannableFileSystem(uint64_t type);

// The agent channel's call for "scan": the order is stored and queued, or answered at once
// with its failure. Always 0.
StatusCode Handle(const std::string& command, const std::string& comment,
                  const std::string& actionId, int64_t received, const std::string& path,
                  bool valid);

// Loads the stored scans: those cut mid-walk are answered as interrupted, waiting ones are
// queued in order of receipt; unreadable ones removed without an answer.
StatusCode ResumeTransactions();

// Answers the transaction with status unless skipResponse, then removes its directory.
void BuildResult(const ScanTransaction& transaction, int32_t status, bool skipResponse);

// One scan of the queue's head: walk, answer, remove. False when the queue is empty or the
// walk was cut by the stop flag.
bool RunNextScan();

intptr_t ThreadBody(void* unused);

// For tests: the queue's length, and a fresh queue.
size_t QueuedCount();
void ResetForTest();

}  // namespace ScanResponseAction
