#include "ExecuteResponseAction.h"

#include <cerrno>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include "HubrikFileApi.h"
#include "InstallPaths.h"
#include "KDSUtilities.h"
#include "Log.h"
#include "Mutex.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "Thread.h"
#include "TraceStatus.h"
#include "TransactionStore.h"
#include "Value.h"

namespace ExecuteResponseAction {

namespace {

// A running command: its own copy of the transaction and the thread that runs it.
struct ExecuteJob {
  std::shared_ptr<ExecuteTransaction> transaction;
  Thread thread{"executeTransactionJob"};
};

struct ExecuteLists {
  Mutex mutex;
  std::list<std::shared_ptr<ExecuteTransaction>> pending;
  std::list<std::unique_ptr<ExecuteJob>> jobs;
  std::list<std::shared_ptr<ExecuteTransaction>> uploads;
};

ExecuteLists& ExecuteQueues() {
  static ExecuteLists* lists = new ExecuteLists;
  return *lists;
}

int32_t ExecuteAdmit(const std::string& comment, const std::string& actionId, int64_t received,
                     const std::string& commandLine, uint64_t timeout) {
  if (commandLine.empty()) return StatusCode::InvalidInput;
  ExecuteLists& lists = ExecuteQueues();
  ScopedLock locked(lists.mutex);
  if (lists.jobs.size() >= kMaxJobs) return StatusCode::TooManyRequests;
  if (lists.uploads.size() >= kMaxUploads) return StatusCode::QueueFull;
  auto transaction = std::make_shared<ExecuteTransaction>();
  const std::string typeDirectory = InstallLib::GetStateDirectory() + kCommand;
  if (const StatusCode made = ResponseActions::MakeTransactionDirectory(
          kCommand, typeDirectory, actionId, true, transaction->directory);
      made != StatusCode::Success) {
    if (made == StatusCode::InvalidInput) return StatusCode::InvalidParameter;
    NV_LOG(LogError, "Cannot make 'execute' transaction %s directory %08x", actionId.c_str(),
           static_cast<unsigned>(errno));
    return StatusCode::ExternalFailure;
  }
  transaction->startedAt = KDSUtilities::FormatTimestamp(received, 0);
  transaction->timeout = timeout;
  transaction->comment = comment;
  transaction->actionId = actionId;
  transaction->commandLine = commandLine;
  if (transaction->actionId.empty() || transaction->commandLine.empty() ||
      transaction->directory.empty())
    return StatusCode::InvalidParameter;
  transaction->state = 2;
  if (const StatusCode saved = ResponseActions::SaveState(*transaction); saved != StatusCode::Success) {
    ResponseActions::RemoveTransactionDirectory(transaction->directory);
    return saved;
  }
  lists.pending.push_back(std::move(transaction));
  return StatusCode::Success;
}

// Under the lists' mutex.
bool ExecuteHolds(const ExecuteLists& lists, const std::string& directory) {
  for (const auto* list : {&lists.pending, &lists.uploads})
    for (const auto& held : *list)
      if (held->directory == directory) return true;
  for (const auto& job : lists.jobs)
    if (job->transaction->directory == directory) return true;
  return false;
}

// Under the lists' mutex.
void ExecuteStartOldest(ExecuteLists& lists) {
  if (lists.pending.empty() || lists.jobs.size() >= kMaxJobs) return;
  auto job = std::make_unique<ExecuteJob>();
  job->transaction = std::make_shared<ExecuteTransaction>(*lists.pending.front());
  const StatusCode started = job->thread.Start(&RunTransactionJob, job->transaction.get());
  if (started != StatusCode::Success) {
    NV_LOG(LogDebug, "Failure to schedule new execute transaction: %s ", StatusCode::GetName(started));
    return;
  }
  lists.jobs.push_back(std::move(job));
  lists.pending.pop_front();
}

// Under the lists' mutex.
void ExecuteCollectFinished(ExecuteLists& lists) {
  for (auto it = lists.jobs.begin(); it != lists.jobs.end();) {
    ExecuteJob& job = **it;
    if (job.thread.GetState() != Thread::Finished) {
      ++it;
      continue;
    }
    intptr_t result = StatusCode::ProcessingFailed;
    if (job.thread.Join(&result) != StatusCode::Success) result = StatusCode::ProcessingFailed;
    const auto status = static_cast<int32_t>(result);
    if (status == StatusCode::Success) {
      lists.uploads.push_back(job.transaction);
    } else if (status != StatusCode::ShuttingDown && !ResponseActions::Stopping()) {
      BuildResult(*job.transaction,
                  status == StatusCode::ProcessingTimedOut ? int32_t{StatusCode::ProcessingTimedOut}
                                                           : int32_t{StatusCode::ProcessingFailed},
                  false);
    }
    it = lists.jobs.erase(it);
  }
}

}  // namespace

void Handle(const std::string& command, const std::string& comment, const std::string& actionId,
            int64_t received, const std::string& commandLine, uint64_t timeout, bool valid) {
  int32_t status = StatusCode::InvalidInput;
  if (valid) {
    if (command != kCommand) return;
    NV_LOG(LogDebug, "Handle Response Action: command [%s]", command.c_str());
    status = ExecuteAdmit(comment, actionId, received, commandLine, timeout);
  }
  if (status != StatusCode::Success)
    ResponseActionsCommon::RespondWithStatus(kCommand, comment, actionId, received, status);
}

StatusCode ResumeTransactions() {
  ExecuteLists& lists = ExecuteQueues();
  ScopedLock locked(lists.mutex);
  return ResponseActions::ResumeTypeDirectory(
      kCommand, [&lists](const std::string& directory, const Value::Map& map) -> StatusCode {
        // An action admitted before this thread started is queued already.
        if (ExecuteHolds(lists, directory)) return StatusCode::Success;
        auto transaction = std::make_shared<ExecuteTransaction>();
        if (const StatusCode read = transaction->FromMap(map); read != StatusCode::Success)
          return read;
        transaction->directory = directory;
        if (transaction->state == 2)
          BuildResult(*transaction, StatusCode::ProcessingWasInterrupted, false);
        else
          lists.uploads.push_back(std::move(transaction));
        return StatusCode::Success;
      });
}

void ProcessPass() {
  ExecuteLists& lists = ExecuteQueues();
  ScopedLock locked(lists.mutex);
  ExecuteStartOldest(lists);
  ExecuteCollectFinished(lists);
}

void JoinJobs() {
  ExecuteLists& lists = ExecuteQueues();
  std::list<std::unique_ptr<ExecuteJob>> jobs;
  {
    ScopedLock locked(lists.mutex);
    jobs.swap(lists.jobs);
  }
  for (const auto& job : jobs)
    if (job->thread.IsRunning()) job->thread.Join();
}

bool UploadNext() {
  ExecuteLists& lists = ExecuteQueues();
  std::shared_ptr<ExecuteTransaction> transaction;
  {
    ScopedLock locked(lists.mutex);
    if (lists.uploads.empty()) return false;
    transaction = lists.uploads.front();
  }
  StatusCode status = StatusCode::Success;
  if (transaction->state != 4) {
    Value::Map description;
    status = WriteUploadInfo(*transaction, description);
    if (status == StatusCode::Success)
      status = ResponseActions::HubrikFileApiConsumer::Upload(
          *transaction, transaction->directory + "/upload.zip", description, "upload.zip");
  }
  if (status == StatusCode::ShuttingDown) return false;
  if (status != StatusCode::Success)
    NV_LOG(LogInfo, "Failed to upload zip for action ID: %s, error: %s", transaction->actionId.c_str(),
           StatusCode::GetName(status));
  BuildResult(*transaction, status, false);
  ScopedLock locked(lists.mutex);
  lists.uploads.pop_front();
  return true;
}

intptr_t ProcessThreadBody(void*) {
  ResponseActions::RunTypeWorker(kCommand, ResumeTransactions() == StatusCode::Success, [] {
    ProcessPass();
    return true;
  });
  JoinJobs();
  return 0;
}

intptr_t UploadThreadBody(void*) {
  ResponseActions::RunTypeWorker(kCommand, true, [] {
    UploadNext();
    return !ResponseActions::Stopping();
  });
  return 0;
}

size_t PendingCount() {
  ExecuteLists& lists = ExecuteQueues();
  ScopedLock locked(lists.mutex);
  return lists.pending.size();
}

size_t JobCount() {
  ExecuteLists& lists = ExecuteQueues();
  ScopedLock locked(lists.mutex);
  return lists.jobs.size();
}

size_t UploadCount() {
  ExecuteLists& lists = ExecuteQueues();
  ScopedLock locked(lists.mutex);
  return lists.uploads.size();
}

void ResetForTest() {
  JoinJobs();
  ExecuteLists& lists = ExecuteQueues();
  ScopedLock locked(lists.mutex);
  lists.pending.clear();
  lists.uploads.clear();
  SetShellPath(kDefaultShell);
}

}  // namespace ExecuteResponseAction
