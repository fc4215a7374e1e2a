#pragma once

#include <cstdint>
#include <functional>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace ResponseActions {

class ResponseActionTransaction;

// The completion every transaction type shares: unless skipResponse, one action response whose
// result holds the status code text first and then the keys addKeys adds; then the transaction's
// directory is removed in every case.
using ResultKeys = std::function<StatusCode(Value::Map& content)>;
void CompleteTransaction(const ResponseActionTransaction& transaction, const char* command,
                         int32_t status, bool skipResponse, const ResultKeys& addKeys);

}  // namespace ResponseActions
