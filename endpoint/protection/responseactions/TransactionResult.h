#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace ResponseActions {

class ResponseActionTransaction;

// The code of a transaction's result part: the command's status text, and a debug line naming
// the stage of a failure.
StatusCode BeginResult(const std::string& command, const ResponseActionTransaction& transaction,
                       int32_t status, Value::Map& content);

// Sends content (consumed) as the transaction's one answer unless skipResponse, then removes its
// directory.
void FinishResult(const std::string& command, const ResponseActionTransaction& transaction,
                  int32_t status, Value::Map& content, bool skipResponse);

// Both in one: unless skipResponse, one action response whose result holds the status code text
// first and then the keys addKeys adds; then the transaction's directory is removed in every case.
using ResultKeys = std::function<StatusCode(Value::Map& content)>;
void CompleteTransaction(const ResponseActionTransaction& transaction, const char* command,
                         int32_t status, bool skipResponse, const ResultKeys& addKeys);

}  // namespace ResponseActions
