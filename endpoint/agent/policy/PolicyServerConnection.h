#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"

#if __has_include("HubrikConfig.h")
#include "HubrikConfig.h"
using ServerConnection = HubrikConfig;
#else
#include "TlsConfig.h"
// The management server's connection settings, as its own reader fills them.
struct ServerConnection {
  TlsConfig tls;
  std::vector<std::string> hosts;
  std::string accessApiKey;
};
#endif

namespace Value {
class Map;
}

// The one call into the reader of the "hubrik" keys, for the sections that talk to the
// management server's own APIs.
StatusCode ReadServerConnection(ServerConnection& connection, const Value::Map& policy,
                                Value::Map& response);
