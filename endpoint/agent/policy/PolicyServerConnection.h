#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"

#include "HubrikConfig.h"
using ServerConnection = HubrikConfig;

namespace Value {
class Map;
}

// The one call into the reader of the "hubrik" keys, for the sections that talk to the
// management server's own APIs.
StatusCode ReadServerConnection(ServerConnection& connection, const Value::Map& policy,
                                Value::Map& response);
