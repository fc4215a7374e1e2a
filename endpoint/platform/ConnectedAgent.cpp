#include "ConnectedAgent.h"

namespace AgentComms {

std::atomic<int32_t> ConnectedAgentPid{-1};

}  // namespace AgentComms
