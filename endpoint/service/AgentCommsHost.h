#pragma once

#include <memory>
#include <string>

#include "AgentComms.h"
#include "PolicyHooks.h"
#include "StatusCode.h"

namespace AgentCommsHost {

// The service's side of the agent-control channel: the vault, the policy core and the parts
// that carry out actions, as far as they exist.
std::shared_ptr<AgentComms::AgentHost> Make();

// The policy core reads the stored configuration from the vault, checks it with the channel's
// key and waits for the channel's connection, so what the channel stores is what a start applies.
void FillPolicyHooks(PolicyHooks& hooks);

// Called by the service once every component has started.
StatusCode StartChannel();

}  // namespace AgentCommsHost
