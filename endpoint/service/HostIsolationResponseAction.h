#pragma once

#include <string>

#include "StatusCode.h"
#include "Value.h"

// The isolate, unisolate and release commands: each records the wanted isolation in
// actions.json of the state directory, which every policy application merges as "actions".
namespace HostIsolationResponseAction {

// ExternalFailure for another command, IoError when the file cannot be written; a failed write
// keeps the previous record.
StatusCode Handle(const Value::Map& parameters, const std::string& command,
                  const std::string& stateDirectory);

}  // namespace HostIsolationResponseAction
