#pragma once

#include <memory>

#include "ArtifactMap.h"
#include "StatusCode.h"
#include "Value.h"

class PolicySection;

namespace Comms {
class Component;
}

// The comms component's configure step: its copy of the comms section configures the output,
// whose outcome goes on configure_output.
namespace CommsPolicy {

StatusCode Configure(const std::shared_ptr<const PolicySection>& section,
                     const ArtifactMap& artifacts, Value::Map& response);
// Registers Configure under "comms" for the given component (the service's one by default).
StatusCode Register(Comms::Component* component = nullptr);

}  // namespace CommsPolicy
