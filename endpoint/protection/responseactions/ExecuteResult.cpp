#include <cinttypes>
#include <cstdio>
#include <utility>

#include "ExecuteResponseAction.h"
#include "TraceStatus.h"
#include "TransactionResult.h"
#include "UploadArchive.h"
#include "Value.h"

namespace ExecuteResponseAction {

StatusCode ExecuteTransaction::WriteTypeKeys(Value::Map& map) const {
  StatusCode status = map.SetU64("timeout", timeout);
  if (status == StatusCode::Success) status = map.SetString("shell", shell);
  if (status == StatusCode::Success) status = map.SetS64("shell_code", shellCode);
  if (status == StatusCode::Success) status = map.SetString("cwd", cwd);
  if (status == StatusCode::Success) status = map.SetString("stdout", stdoutText);
  if (status == StatusCode::Success) status = map.SetBool("stdout_truncated", stdoutTruncated);
  if (status == StatusCode::Success) status = map.SetString("stderr", stderrText);
  if (status == StatusCode::Success) status = map.SetBool("stderr_truncated", stderrTruncated);
  if (status == StatusCode::Success) status = map.SetU32("zip_stdout_size", zipStdoutSize);
  if (status == StatusCode::Success) status = map.SetBool("zip_stdout_truncated", zipStdoutTruncated);
  if (status == StatusCode::Success) status = map.SetU32("zip_stderr_size", zipStderrSize);
  if (status == StatusCode::Success) status = map.SetBool("zip_stderr_truncated", zipStderrTruncated);
  if (status == StatusCode::Success) status = map.SetU32("zip_size", zipSize);
  if (status == StatusCode::Success) status = map.SetString("zip_sha256", zipSha256);
  if (status == StatusCode::Success) status = map.SetU32("server_busy_count", serverBusyCount);
  if (status == StatusCode::Success) status = map.SetU32("upload_expired_count", uploadExpiredCount);
  if (status == StatusCode::Success) status = map.SetBool("upload_done", done);
  if (status == StatusCode::Success) status = map.SetString("output_file_id", fileId);
  return status;
}

StatusCode ExecuteTransaction::ReadTypeKeys(const Value::Map& map) {
  uint64_t seconds = 0;
  if (const StatusCode status = map.GetU64("timeout", seconds); status != StatusCode::Success)
    return status;
  uint32_t stored = 0;
  map.GetU32("state", stored);
  // State 2 is answered as interrupted; nothing after the comment matters then.
  if (stored == 2) {
    timeout = seconds;
    return StatusCode::Success;
  }
  ExecuteTransaction read;
  int64_t code = 0;
  StatusCode status = map.GetString("shell", read.shell);
  if (status == StatusCode::Success) status = map.GetS64("shell_code", code);
  if (status == StatusCode::Success) status = map.GetString("cwd", read.cwd);
  if (status == StatusCode::Success) status = map.GetString("stdout", read.stdoutText);
  if (status == StatusCode::Success) status = map.GetBool("stdout_truncated", read.stdoutTruncated);
  if (status == StatusCode::Success) status = map.GetString("stderr", read.stderrText);
  if (status == StatusCode::Success) status = map.GetBool("stderr_truncated", read.stderrTruncated);
  if (status == StatusCode::Success) status = map.GetU32("zip_stdout_size", read.zipStdoutSize);
  if (status == StatusCode::Success)
    status = map.GetBool("zip_stdout_truncated", read.zipStdoutTruncated);
  if (status == StatusCode::Success) status = map.GetU32("zip_stderr_size", read.zipStderrSize);
  if (status == StatusCode::Success)
    status = map.GetBool("zip_stderr_truncated", read.zipStderrTruncated);
  if (status == StatusCode::Success) status = map.GetU32("zip_size", read.zipSize);
  if (status == StatusCode::Success) status = map.GetString("zip_sha256", read.zipSha256);
  if (status == StatusCode::Success) status = map.GetU32("server_busy_count", read.serverBusyCount);
  if (status == StatusCode::Success)
    status = map.GetU32("upload_expired_count", read.uploadExpiredCount);
  if (status == StatusCode::Success) status = map.GetBool("upload_done", read.done);
  if (status == StatusCode::Success) status = map.GetString("output_file_id", read.fileId);
  if (status != StatusCode::Success) return status;
  if (read.zipSize == 0 || read.zipSha256.empty() || code < INT32_MIN || code > INT32_MAX)
    return StatusCode::ExternalFailure;
  // A state-3 transaction whose upload had not finished has no file id yet: it is sent again.
  if (stored != 3 && read.fileId.empty()) return StatusCode::ExternalFailure;
  timeout = seconds;
  shell = std::move(read.shell);
  shellCode = static_cast<int32_t>(code);
  cwd = std::move(read.cwd);
  stdoutText = std::move(read.stdoutText);
  stderrText = std::move(read.stderrText);
  stdoutTruncated = read.stdoutTruncated;
  stderrTruncated = read.stderrTruncated;
  zipStdoutSize = read.zipStdoutSize;
  zipStderrSize = read.zipStderrSize;
  zipStdoutTruncated = read.zipStdoutTruncated;
  zipStderrTruncated = read.zipStderrTruncated;
  zipSize = read.zipSize;
  zipSha256 = std::move(read.zipSha256);
  serverBusyCount = read.serverBusyCount;
  uploadExpiredCount = read.uploadExpiredCount;
  done = read.done;
  fileId = std::move(read.fileId);
  return StatusCode::Success;
}

std::string UploadInfoText(const ExecuteTransaction& transaction) {
  return "action.id: " + transaction.actionId + "\nexecute --command \"" + transaction.commandLine +
         "\" --timeout " + std::to_string(transaction.timeout) + " --comment \"" +
         transaction.comment + "\"";
}

namespace {

StatusCode ExecuteAddContent(Value::Map& map, const char* name, uint32_t size, bool truncated) {
  Value::Map entry;
  StatusCode status = entry.SetString("file_name", name);
  if (status == StatusCode::Success) status = entry.SetU32("size", size);
  if (status == StatusCode::Success) status = entry.SetBool("truncated", truncated);
  if (status == StatusCode::Success) status = map.AppendMap("contents", entry);
  return status;
}

}  // namespace

StatusCode WriteUploadInfo(const ExecuteTransaction& transaction, Value::Map& map) {
  StatusCode status = ResponseActions::WriteArchiveDescription(
      transaction.actionId, transaction.zipSize, transaction.zipSha256, map);
  if (status == StatusCode::Success)
    status = ExecuteAddContent(map, "stdout", transaction.zipStdoutSize, transaction.zipStdoutTruncated);
  if (status == StatusCode::Success)
    status = ExecuteAddContent(map, "stderr", transaction.zipStderrSize, transaction.zipStderrTruncated);
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  return status;
}

void BuildResult(const ExecuteTransaction& transaction, int32_t status, bool skipResponse) {
  Value::Map content;
  if (!skipResponse) {
    StatusCode built = ResponseActions::BeginResult(kCommand, transaction, status, content);
    if (built == StatusCode::Success) built = content.SetString("stdout", transaction.stdoutText);
    if (built == StatusCode::Success)
      built = content.SetBool("stdout_truncated", transaction.stdoutTruncated);
    if (built == StatusCode::Success) built = content.SetString("stderr", transaction.stderrText);
    if (built == StatusCode::Success)
      built = content.SetBool("stderr_truncated", transaction.stderrTruncated);
    if (built == StatusCode::Success) built = content.SetString("shell", transaction.shell);
    if (built == StatusCode::Success) built = content.SetS64("shell_code", transaction.shellCode);
    if (built == StatusCode::Success) built = content.SetString("cwd", transaction.cwd);
    if (built == StatusCode::Success) built = content.SetString("output_file_id", transaction.fileId);
    if (built == StatusCode::Success) built = content.SetU32("zip_size", transaction.zipSize);
    if (built == StatusCode::Success)
      built = content.SetBool("output_file_stdout_truncated", transaction.zipStdoutTruncated);
    if (built == StatusCode::Success)
      built = content.SetBool("output_file_stderr_truncated", transaction.zipStderrTruncated);
    if (built != StatusCode::Success) NV_TRACE_CLEANUP(built);
  }
  ResponseActions::FinishResult(kCommand, transaction, status, content, skipResponse);
}

}  // namespace ExecuteResponseAction
