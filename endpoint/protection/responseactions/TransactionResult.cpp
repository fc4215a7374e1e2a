#include "TransactionResult.h"

#include "KDSUtilities.h"
#include "Log.h"
#include "ResponseActionTransaction.h"
#include "ResponseActionsCommon.h"
#include "TraceStatus.h"
#include "TransactionStore.h"
#include "Value.h"

namespace ResponseActions {

StatusCode BeginResult(const std::string& command, const ResponseActionTransaction& transaction,
                       int32_t status, Value::Map& content) {
  const StatusCode built = content.SetString(
      "code", ResponseActionsCommon::StatusText(transaction.actionId, command, status));
  if (status != StatusCode::Success)
    NV_LOG(LogDebug, "Handle Response Action ID [%s]: command [%s], failed [%s] at stage %d",
           transaction.actionId.c_str(), command.c_str(), StatusCode::GetName(status),
           static_cast<int>(transaction.state));
  return built;
}

void FinishResult(const std::string& command, const ResponseActionTransaction& transaction,
                  int32_t status, Value::Map& content, bool skipResponse) {
  if (!skipResponse) {
    int64_t started = 0;
    KDSUtilities::ParseTimestampSeconds(transaction.startedAt, started);
    ResponseActionsCommon::BuildResponse(
        command, transaction.comment, transaction.actionId, started, content,
        status == StatusCode::Success ? std::string() : std::string(ResponseActionsCommon::kFailedMessage));
  }
  RemoveTransactionDirectory(transaction.directory);
}

void CompleteTransaction(const ResponseActionTransaction& transaction, const char* command,
                         int32_t status, bool skipResponse, const ResultKeys& addKeys) {
  Value::Map content;
  if (!skipResponse) {
    StatusCode built = BeginResult(command, transaction, status, content);
    if (built == StatusCode::Success && addKeys) built = addKeys(content);
    if (built != StatusCode::Success) NV_TRACE_CLEANUP(built);
  }
  FinishResult(command, transaction, status, content, skipResponse);
}

}  // namespace ResponseActions
