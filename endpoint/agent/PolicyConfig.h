#pragma once

#include <string>

#include "StatusCode.h"

class PolicySection;

namespace Value {
class Map;
}

// A component's configure step for one policy section: the section's reader after its Read,
// the policy document and the policy response.
using ConfigurationCallback = StatusCode (*)(PolicySection* section, const Value::Map& policy,
                                             Value::Map& response);

namespace PolicyConfig {

// InvalidParameter for an empty name, NotFound for a name without a section reader,
// AlreadyExists when another callback holds the name. Registering the same callback again
// succeeds, so a component can be started again.
StatusCode RegisterConfigurationCallback(const std::string& section,
                                         ConfigurationCallback callback);

// Reads every section with a callback, in registration order, and calls its callback. The
// policy is kept for Reapply.
StatusCode ApplyParsedPolicy(const Value::Map& policy, Value::Map& response);

// Applies the current policy again and drops the result; nothing happens before a first
// policy was applied.
void Reapply();

}  // namespace PolicyConfig
