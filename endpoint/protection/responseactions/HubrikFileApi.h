#pragma once

#include <cstdint>
#include <string>

#include "HttpClient.h"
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

// Configures the client from the file API settings as they are now: the hosts, TLS, the API key
// (sent only in the Authorization header), the version header and 300 s. InvalidUrl without a
// host; hostCount is the number of hosts.
StatusCode ConfigureClient(HttpClient& client, uint32_t& hostCount);

// The wait after a busy answer or after every host failed: the shorter one in test mode.
uint32_t RetryWaitMs();
// Waits ms on the component's wake event; true when the component stopped meanwhile.
bool WaitStopped(uint32_t ms);

// The debug lines of a failed request: what failed, the path, libcurl's word and the answer.
void LogRequestFailure(const char* what, const std::string& path, StatusCode status,
                       const HttpClient::ResponseInfo& response);

// A server-given or platform-given id as one URL path segment: "/" and dot segments cannot
// reach another route.
std::string PathSegment(const std::string& text);

}  // namespace HubrikFileApiConsumer
}  // namespace ResponseActions
