#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ResponseActionTransaction.h"
#include "StatusCode.h"

namespace Value {
class Map;
}

// Runs one shell command line of the platform in the work folder under a time-out and sends
// what it printed to the file API as a password-protected zip.
namespace ExecuteResponseAction {

constexpr const char* kCommand = "execute";
constexpr const char* kDefaultShell = "/bin/bash";
constexpr size_t kMaxJobs = 10;
constexpr size_t kMaxUploads = 10;
// What the response carries of each stream; the archive holds the rest.
constexpr size_t kResponseTailBytes = 2048;

class ExecuteTransaction : public ResponseActions::CountedTransaction {
 public:
  ExecuteTransaction() : CountedTransaction(true, 4) {}
  StatusCode WriteTypeKeys(Value::Map& map) const override;
  StatusCode ReadTypeKeys(const Value::Map& map) override;

  // Never stored: a restart does not run a command again.
  std::string commandLine;
  uint64_t timeout = 0;
  std::string shell;
  int32_t shellCode = 0;
  std::string cwd;
  std::string stdoutText;
  std::string stderrText;
  bool stdoutTruncated = false;
  bool stderrTruncated = false;
  uint32_t zipStdoutSize = 0;
  uint32_t zipStderrSize = 0;
  bool zipStdoutTruncated = false;
  bool zipStderrTruncated = false;
  uint32_t zipSize = 0;
  std::string zipSha256;
};

// The shell every command line runs in; tests point it elsewhere.
void SetShellPath(const std::string& path);
std::string ShellPath();

// The agent channel's call for "execute": checked, stored in state 2 and queued, or answered at
// once with its failure.
void Handle(const std::string& command, const std::string& comment, const std::string& actionId,
            int64_t received, const std::string& commandLine, uint64_t timeout, bool valid);

// Runs a state-2 transaction's command and packs its output: state 3 stored, 0. ProcessingTimedOut
// when the time-out killed it, ShuttingDown when the component stops first.
StatusCode RunCommand(ExecuteTransaction& transaction);
// The body of one "executeTransactionJob" thread; the argument is the job's transaction.
intptr_t RunTransactionJob(void* transaction);

// The upload.info entry of the archive.
std::string UploadInfoText(const ExecuteTransaction& transaction);
StatusCode WriteUploadInfo(const ExecuteTransaction& transaction, Value::Map& map);

// Answers the transaction with status unless skipResponse, then removes its directory.
void BuildResult(const ExecuteTransaction& transaction, int32_t status, bool skipResponse);

// Loads the stored transactions: state 2 is answered as interrupted and never run, later states
// go to the upload list.
StatusCode ResumeTransactions();

// One pass of the process thread: starts a job for the oldest pending transaction while fewer
// than kMaxJobs run, then collects the finished jobs.
void ProcessPass();
// Joins every job still running (they end on the stop flag).
void JoinJobs();
// One pass of the upload thread: false when its list was empty or the component stops.
bool UploadNext();

intptr_t ProcessThreadBody(void* unused);
intptr_t UploadThreadBody(void* unused);

// For tests.
size_t PendingCount();
size_t JobCount();
size_t UploadCount();
void ResetForTest();

}  // namespace ExecuteResponseAction
