#pragma once

#include <string>
#include <vector>

#include "StatusCode.h"

// Components whose subsystems this build does not hold yet. Each still takes its turn when a
// policy is applied: its configure step records the actions it owns as unsupported, so the
// policy response says what did not take effect, and the walk over the components goes on to
// the ones after it.
namespace AbsentComponents {

// Every absent component, in no particular order.
const std::vector<const char*>& All();

// Registers the configure step of the named absent component with the policy core;
// NotFound for a name that is not absent.
StatusCode Register(const std::string& name);

}  // namespace AbsentComponents
