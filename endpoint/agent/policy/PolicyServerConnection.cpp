#include "PolicyServerConnection.h"

#include "Value.h"

StatusCode ReadServerConnection(ServerConnection& connection, const Value::Map& policy,
                                Value::Map& response) {
  return HubrikConfig::Read(connection, policy, response);
}
