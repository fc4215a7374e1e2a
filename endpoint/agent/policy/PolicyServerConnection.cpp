#include "PolicyServerConnection.h"

#include "Value.h"

StatusCode ReadServerConnection(ServerConnection& connection, const Value::Map& policy,
                                Value::Map& response) {
#if __has_include("HubrikConfig.h")
  return HubrikConfig::Read(connection, policy, response);
#else
  // Built without the management server's reader: the settings stay as constructed.
  (void)connection;
  (void)policy;
  (void)response;
  return StatusCode::Success;
#endif
}
