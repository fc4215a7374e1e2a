#pragma once

#include <string>

#include "StatusCode.h"

namespace Value {
class Map;
}

namespace ResponseActions {

class ResponseActionTransaction;

// The events of an upload that its transaction counts (CountFailure's type).
enum TransferEvent : int32_t { ServerBusy = 0, Expired = 1, Done = 2 };

namespace HubrikFileApiConsumer {

inline constexpr const char* kUploadsPath = "/api/hubrik/uploads";
inline constexpr uint64_t kReplyLimit = 10485760;

// Sends the file to the file API in the chunks the start reply asks for, blocking until the
// finish is answered with 200 (0), the upload fails for good, or the component stops (-243).
// Busy answers, expiries and the finish are handed to the transaction, which stores them; any
// other failure starts the whole upload again, on the next host.
StatusCode Upload(ResponseActionTransaction& transaction, const std::string& path,
                  const Value::Map& description, const std::string& logName);

}  // namespace HubrikFileApiConsumer
}  // namespace ResponseActions
