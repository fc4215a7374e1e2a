#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "Exec.h"
#include "ExecuteResponseAction.h"
#include "File.h"
#include "Log.h"
#include "ResponseActionsCommon.h"
#include "ResponseActionsState.h"
#include "TraceStatus.h"
#include "TransactionStore.h"
#include "UploadArchive.h"

namespace ExecuteResponseAction {

namespace {

constexpr const char* kExecuteZipName = "upload.zip";
constexpr const char* kExecuteInfoName = "upload.info";

std::mutex g_executeShellMutex;
std::string g_executeShellPath = kDefaultShell;

void ExecuteRemoveQuietly(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) NV_TRACE_CLEANUP(StatusCode::IoError);
}

// The file's size as written: what the archive entry holds.
StatusCode ExecuteWriteStream(const std::string& path, const std::string& text, uint32_t& size) {
  File file;
  StatusCode status = ResponseActions::CreateTransactionFile(path, file);
  if (status != StatusCode::Success) return status;
  if (!text.empty() && file.Write(text.data(), text.size(), true) != static_cast<int64_t>(text.size()))
    NV_RETURN_TRACED(StatusCode::IoError);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) > UINT32_MAX)
    NV_RETURN_TRACED(StatusCode::ExternalFailure);
  size = static_cast<uint32_t>(info.st_size);
  return StatusCode::Success;
}

void ExecuteKeepTail(std::string& text, bool& truncated) {
  truncated = text.size() > kResponseTailBytes;
  if (truncated) text.erase(0, text.size() - kResponseTailBytes);
}

StatusCode ExecutePack(ExecuteTransaction& transaction, const std::string& out,
                       const std::string& err, const std::string& info) {
  File infoFile;
  StatusCode status = ResponseActions::CreateTransactionFile(info, infoFile);
  if (status != StatusCode::Success) return status;
  const std::string text = UploadInfoText(transaction);
  if (infoFile.Write(text.data(), text.size(), true) != static_cast<int64_t>(text.size()))
    NV_RETURN_TRACED(StatusCode::IoError);
  infoFile.Close();
  const std::string zip = transaction.directory + "/" + kExecuteZipName;
  status = ResponseActionsCommon::ZipFiles(zip, {out, err, info}, {"stdout", "stderr", kExecuteInfoName});
  if (status != StatusCode::Success) return status;
  return ResponseActions::ReadArchiveFacts(zip, transaction.zipSize, transaction.zipSha256);
}

StatusCode ExecuteRun(ExecuteTransaction& transaction, const std::string& out,
                      const std::string& err, const std::string& info) {
  const std::string shellPath = ShellPath();
  transaction.shell = "bash";
  struct stat shellInfo {};
  if (stat(shellPath.c_str(), &shellInfo) != 0) {
    NV_LOG(LogError, "%s not found", shellPath.c_str());
    NV_RETURN_TRACED(StatusCode::NotFound);
  }
  NV_LOG(LogDebug, "Processing execute action ID: %s", transaction.actionId.c_str());
  transaction.cwd = ResponseActions::WorkDirectory();
  if (ResponseActions::EnsureWorkDirectory() != StatusCode::Success) NV_RETURN_TRACED(StatusCode::IoError);

  ArgVector argv;
  StatusCode status = argv.Append(shellPath);
  if (status == StatusCode::Success) status = argv.Append("-c");
  if (status == StatusCode::Success) status = argv.Append(transaction.commandLine);
  if (status != StatusCode::Success) return status;
  ExecRequest request;
  request.argv = argv.Get();
  request.workingDirectory = transaction.cwd;
  request.timeoutSeconds = transaction.timeout;
  request.uid = geteuid();
  request.gid = getegid();
  request.keepLast = true;
  ExecResult result;
  status = Exec::Execute(request, result, &ResponseActions::State().stopFlag);
  if (status != StatusCode::Success) return status;
  if (result.killed) return StatusCode::ProcessingTimedOut;

  transaction.zipStdoutTruncated = result.stdoutTruncated;
  transaction.zipStderrTruncated = result.stderrTruncated;
  transaction.shellCode = result.exitCode;
  status = ExecuteWriteStream(out, result.stdoutText, transaction.zipStdoutSize);
  if (status == StatusCode::Success)
    status = ExecuteWriteStream(err, result.stderrText, transaction.zipStderrSize);
  if (status != StatusCode::Success) return status;
  try {
    transaction.stdoutText = std::move(result.stdoutText);
    transaction.stderrText = std::move(result.stderrText);
    ExecuteKeepTail(transaction.stdoutText, transaction.stdoutTruncated);
    ExecuteKeepTail(transaction.stderrText, transaction.stderrTruncated);
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
  }
  status = ExecutePack(transaction, out, err, info);
  if (status != StatusCode::Success) return status;
  if (transaction.zipSize == 0 || transaction.zipSha256.empty() || transaction.shell.empty() ||
      transaction.cwd.empty())
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  transaction.state = 3;
  return ResponseActions::SaveState(transaction);
}

}  // namespace

void SetShellPath(const std::string& path) {
  std::lock_guard locked(g_executeShellMutex);
  g_executeShellPath = path;
}

std::string ShellPath() {
  std::lock_guard locked(g_executeShellMutex);
  return g_executeShellPath;
}

StatusCode RunCommand(ExecuteTransaction& transaction) {
  const std::string directory = transaction.directory + "/";
  const std::string out = directory + "stdout";
  const std::string err = directory + "stderr";
  const std::string info = directory + kExecuteInfoName;
  // Left over by a run that was cut short.
  for (const std::string* path : {&out, &err, &info}) ExecuteRemoveQuietly(*path);
  const StatusCode status = ExecuteRun(transaction, out, err, info);
  for (const std::string* path : {&out, &err, &info}) ExecuteRemoveQuietly(*path);
  if (status != StatusCode::Success) {
    NV_LOG(LogInfo, "Processing execute action ID: %s failed: %s", transaction.actionId.c_str(),
           StatusCode::GetName(status));
    return status;
  }
  NV_LOG(LogInfo, "Processing execute action ID: %s SUCCESS", transaction.actionId.c_str());
  return StatusCode::Success;
}

intptr_t RunTransactionJob(void* transaction) {
  if (transaction == nullptr) return StatusCode::InvalidParameter;
  return RunCommand(*static_cast<ExecuteTransaction*>(transaction));
}

}  // namespace ExecuteResponseAction
