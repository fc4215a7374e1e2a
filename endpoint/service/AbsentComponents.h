#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PolicyResponse.h"
#include "StatusCode.h"

// Components whose subsystems this build does not hold yet. Each still takes its turn when a
// policy is applied: its configure step records the actions it owns as unsupported, so the
// policy response says what did not take effect, and the walk over the components goes on to
// the ones after it.
namespace AbsentComponents {

struct Absent {
  const char* name;
  std::vector<PolicyAction> actions;
};

// Every absent component, in no particular order.
const std::vector<Absent>& All();

// Registers the configure step of the named absent component with the policy core;
// NotFound for a name that is not absent.
StatusCode Register(const std::string& name);

}  // namespace AbsentComponents
